#pragma once
// The common base of the pipeline processors. A processor turns the frames of
// one inference job into results: each frame is pre-processed, run through a
// runtime agent, post-processed into JSON, and written to the job's data
// stream under the frame's number. Frames run as tasks on the worker pool, so
// their results reach the stream in any order; the ordering stream in front of
// the job's stream puts them back in frame order.
//
// Life of a processor: made by the factory with what it uses (its
// collaborators, below) and given its document by the task runner, then start
// once, forward once per frame, finish once, and released by its last owner.
// Frame tasks hold shared ownership of the processor, so a processor is always
// made inside a std::shared_ptr. A processor reaches nothing process-wide on
// its own: every frame uses only what it was handed.

#include <cstdint>
#include <memory>

#include "Core/kz_agent_cache.h"
#include "Core/kz_data_stream.h"
#include "Utilities/kz_limited_queue.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZ {

class CoreResourceAllocator;
class Deadline;
class MicroThreadPool;
class OutstandingFrames;
class Preprocess;
class Postprocess;

// What the task runner hands a processor when it makes it. The allocator and
// the agent cache are shared with the core system that owns them, so they
// live as long as any processor that uses them.
struct CorePipelineProcessorCollaborators {
    CoreAgentCache::job_id_t job_id = 0;
    // Sink of the results.
    std::shared_ptr<CoreDataStreamIf> data_stream;
    // The job's devices, narrowed to those that exist.
    uint64_t device_mask = 0;
    // Where the frame tasks run.
    std::shared_ptr<MicroThreadPool> worker_pool;
    // Device types and device locks.
    std::shared_ptr<CoreResourceAllocator> allocator;
    // Where runtime agents come from.
    std::shared_ptr<CoreAgentCache> agent_cache;
};

class CorePipelineProcessorIf : public std::enable_shared_from_this<CorePipelineProcessorIf> {
public:
    using job_id_t = CoreAgentCache::job_id_t;
    using PreprocessorPool = LimitedQueue<std::shared_ptr<Preprocess>, FairLock>;
    using PostprocessorPool = LimitedQueue<std::shared_ptr<Postprocess>, FairLock>;

    // Empty document "{}", the given collaborators (by default none: no
    // stream, no pool, mask and job id 0), empty pools.
    explicit CorePipelineProcessorIf(CorePipelineProcessorCollaborators collaborators = {});
    // Waits for nothing: owners call finish before they let the processor go.
    virtual ~CorePipelineProcessorIf();

    CorePipelineProcessorIf(const CorePipelineProcessorIf&) = delete;
    CorePipelineProcessorIf& operator=(const CorePipelineProcessorIf&) = delete;

    // Called once, after the document is set and before the first frame.
    virtual void start() = 0;
    // Counts the frame as outstanding, queues its task on the worker pool and
    // returns at once. Called by one producer at a time.
    virtual void forward(BasicTensorVector&& frame, int frame_number) = 0;
    // Blocks until the outstanding frames are done, or gives up on them once
    // nobody takes their results (see framesWait).
    virtual void finish() = 0;

    // What a frame's processing builds of its inputs, told from their bytes
    // as they arrive (CoreDataStreamIf::InputBuildWeigher), once the
    // document is set; it holds nothing of the processor. By default
    // nothing: the processor builds nothing the stream charges.
    virtual CoreDataStreamIf::InputBuildWeigher inputBuildWeigher() const { return {}; }

    // The collaborators, fixed when the processor is made.
    job_id_t jobIdGet() const { return m_job_id; }
    const std::shared_ptr<CoreDataStreamIf>& dataStreamGet() const { return m_data_stream; }
    uint64_t deviceMaskGet() const { return m_device_mask; }
    const std::shared_ptr<MicroThreadPool>& workerPoolGet() const { return m_worker_pool; }

    // The processor's own document. The task runner sets it before start;
    // afterwards it is read-only.
    ModelParams<ModelParamsWriteAccess>& modelParams() { return m_model_params; }
    const ModelParams<ModelParamsWriteAccess>& modelParams() const { return m_model_params; }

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

    // Whether the stream has nobody to take results any more (see
    // CoreDataStreamIf::receiverGone); false without a stream.
    bool receiverGone() const;

    // Waits until every frame (or task) that frames counts is done, or the
    // deadline passes; true when all are done. Once nobody takes results
    // any more (receiverGone, looked at every few tenths of a second) it
    // waits one second more at most: frames that end at once (dropped unrun,
    // or cut short) end within it, and only a frame that its device never
    // gives back is left behind, so no device holds the end of a job whose
    // client is gone or whose server stops. A frame left behind keeps the
    // processor by its task's shared ownership, and its result, if it ever
    // comes, goes to a stream that drops it.
    bool framesWait(OutstandingFrames& frames, const Deadline& deadline) const;

    // Shared ownership of this processor as its own kind.
    template <typename Kind>
    std::shared_ptr<Kind> selfGet()
    {
        return std::static_pointer_cast<Kind>(shared_from_this());
    }

    // The resource allocator and the agent cache; raise std::logic_error for
    // a processor that was made without them.
    CoreResourceAllocator& allocator() const;
    CoreAgentCache& agentCache() const;

    const job_id_t m_job_id;
    ModelParams<ModelParamsWriteAccess> m_model_params;
    const std::shared_ptr<CoreDataStreamIf> m_data_stream;
    const uint64_t m_device_mask;
    const std::shared_ptr<MicroThreadPool> m_worker_pool;
    const std::shared_ptr<CoreResourceAllocator> m_allocator;
    const std::shared_ptr<CoreAgentCache> m_agent_cache;
    PreprocessorPool m_preprocessors{0, true};
    PostprocessorPool m_postprocessors{0, true};
};

}  // namespace KZ
