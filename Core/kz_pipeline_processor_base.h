#pragma once
// The common base of the pipeline processors. A processor turns the frames of
// one inference job into results: each frame is pre-processed, run through a
// runtime agent, post-processed into JSON, and written to the job's data
// stream under the frame's number. Frames run as tasks on the worker pool, so
// their results reach the stream in any order; the ordering stream in front of
// the job's stream puts them back in frame order.
//
// Life of a processor: made by the factory, its shared fields set by the task
// runner, then start once, forward once per frame, finish once, and released by
// its last owner. Frame tasks hold shared ownership of the processor, so a
// processor is always made inside a std::shared_ptr.

#include <cstdint>
#include <memory>

#include "Core/kz_agent_cache.h"
#include "Utilities/kz_limited_queue.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZ {

class CoreDataStreamIf;
class MicroThreadPool;
class Preprocess;
class Postprocess;

class CorePipelineProcessorIf : public std::enable_shared_from_this<CorePipelineProcessorIf> {
public:
    using job_id_t = CoreAgentCache::job_id_t;
    using PreprocessorPool = LimitedQueue<std::shared_ptr<Preprocess>, FairLock>;
    using PostprocessorPool = LimitedQueue<std::shared_ptr<Postprocess>, FairLock>;

    // Empty document "{}", no stream, no pool, mask and job id 0, empty pools.
    CorePipelineProcessorIf();
    // Waits for nothing: owners call finish before they let the processor go.
    virtual ~CorePipelineProcessorIf();

    CorePipelineProcessorIf(const CorePipelineProcessorIf&) = delete;
    CorePipelineProcessorIf& operator=(const CorePipelineProcessorIf&) = delete;

    // Called once, after the shared fields are set and before the first frame.
    virtual void start() = 0;
    // Counts the frame as outstanding, queues its task on the worker pool and
    // returns at once. Called by one producer at a time.
    virtual void forward(BasicTensorVector&& frame, int frame_number) = 0;
    // Blocks until the outstanding frames are done.
    virtual void finish() = 0;

    // Shared fields. The task runner sets them before start; afterwards they
    // are read-only.
    void jobIdSet(job_id_t job_id) { m_job_id = job_id; }
    job_id_t jobIdGet() const { return m_job_id; }

    ModelParams<ModelParamsWriteAccess>& modelParams() { return m_model_params; }
    const ModelParams<ModelParamsWriteAccess>& modelParams() const { return m_model_params; }

    void dataStreamSet(std::shared_ptr<CoreDataStreamIf> stream) { m_data_stream = std::move(stream); }
    const std::shared_ptr<CoreDataStreamIf>& dataStreamGet() const { return m_data_stream; }

    void deviceMaskSet(uint64_t mask) { m_device_mask = mask; }
    uint64_t deviceMaskGet() const { return m_device_mask; }

    void workerPoolSet(std::shared_ptr<MicroThreadPool> pool) { m_worker_pool = std::move(pool); }
    const std::shared_ptr<MicroThreadPool>& workerPoolGet() const { return m_worker_pool; }

    // An idle pre-processor of this job, or a new one built from the
    // processor's document when none is idle. Give it back with
    // preprocessorReturn after use; drop it when using it raised.
    std::shared_ptr<Preprocess> preprocessorGet();
    void preprocessorReturn(std::shared_ptr<Preprocess> preprocessor);

    // The same for post-processors.
    std::shared_ptr<Postprocess> postprocessorGet();
    void postprocessorReturn(std::shared_ptr<Postprocess> postprocessor);

    // Number of idle objects in each pool.
    uint64_t preprocessorPoolSize() { return m_preprocessors.size(); }
    uint64_t postprocessorPoolSize() { return m_postprocessors.size(); }

protected:
    // Total bytes of a frame's tensors (element count times element size),
    // summed as a 32-bit signed count.
    static int32_t frameSizeGet(const BasicTensorVector& frame);

    // Writes the error result of message for the frame; an exception of the
    // write itself is swallowed, since there is nowhere left to report it.
    void errorResultWrite(const std::string& message, int frame_number) noexcept;

    // Shared ownership of this processor as its own kind.
    template <typename Kind>
    std::shared_ptr<Kind> selfGet()
    {
        return std::static_pointer_cast<Kind>(shared_from_this());
    }

    job_id_t m_job_id = 0;
    ModelParams<ModelParamsWriteAccess> m_model_params;
    std::shared_ptr<CoreDataStreamIf> m_data_stream;
    uint64_t m_device_mask = 0;
    std::shared_ptr<MicroThreadPool> m_worker_pool;
    PreprocessorPool m_preprocessors{0, true};
    PostprocessorPool m_postprocessors{0, true};
};

}  // namespace KZ
