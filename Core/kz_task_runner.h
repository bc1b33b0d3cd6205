#pragma once
// The core system's engine for inference jobs: the worker pool on which every
// pipeline processor runs its frame tasks; making a ready processor (a job)
// from a data stream and a model-parameter document; and driving a job whose
// frames come from its stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

class CoreDataStreamIf;
class CorePipelineProcessorIf;
class MicroThreadPool;

class CoreTaskRunner {
public:
    // Starts the worker pool with workerCountFor(hardware threads) workers.
    CoreTaskRunner();
    // Stops the pool: queued tasks run, then every worker is joined.
    virtual ~CoreTaskRunner();

    CoreTaskRunner(const CoreTaskRunner&) = delete;
    CoreTaskRunner& operator=(const CoreTaskRunner&) = delete;

    // max(2, hardware_threads / 2): half the hardware threads, at least two
    // (also when the platform reports 0, unknown).
    static size_t workerCountFor(unsigned hardware_threads);

    // The next job id of this process: 1 for the first job, never reused.
    static int32_t jobIdNext();

    // A processor for one job, set up but not started: its results reach the
    // stream in ascending frame order (an ordering stream is put in front of
    // it unless it is one already); its document's DEVICE "DeviceMask" is
    // narrowed to the devices of its type that exist. Raises for a document
    // version the system does not support, a device type it does not have or
    // that has no devices, and a mask that selects none of them.
    std::shared_ptr<CorePipelineProcessorIf> processorCreate(std::shared_ptr<CoreDataStreamIf> stream,
                                                             const ModelParamsReadAccess& params);
    // The same, the processor taking params over rather than a copy of them
    // (params is left an empty document), so that what the caller made for it
    // is the one copy kept.
    std::shared_ptr<CorePipelineProcessorIf> processorCreate(std::shared_ptr<CoreDataStreamIf> stream,
                                                             ModelParams<ModelParamsWriteAccess>&& params);

    // Starts the processor, forwards every frame its stream yields, then
    // finishes it. A failure to read or forward a frame ends the input and
    // is reported to the stream as an error once the frames forwarded before
    // it are finished (after their results); it does not raise.
    void run(std::shared_ptr<CorePipelineProcessorIf> processor);

    // Runs the model of the document over the files (passes times the list,
    // each group of files repeats times) on the calling thread and returns
    // the results in frame order; the first error result raises.
    static std::vector<json> runInference(const std::string& model_params_json,
                                          const std::vector<std::string>& input_files, int passes, int repeats);

    // The pool that every processor shares (each keeps its own reference).
    const std::shared_ptr<MicroThreadPool>& pool() const { return m_pool; }

private:
    std::shared_ptr<MicroThreadPool> m_pool;
};

}  // namespace KZ
