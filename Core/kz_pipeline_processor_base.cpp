/*
 * Gives the concrete processors their shared parts: reuse of pre- and post-processors, guarded
 * access to the allocator and agent cache, error results and a bounded wait for frames. A frame
 * takes an object from a pool or has one built from m_model_params, and the object joins the pool
 * when it is given back. The collaborators are moved into const members at construction, so frame
 * tasks read them without a lock. The document has no such guard and must be settled before the
 * first frame.
 */
#include "Core/kz_pipeline_processor_base.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Core/kz_data_stream.h"
#include "Core/kz_outstanding_frames.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Utilities/kz_deadline.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_micro_thread_pool.h"

namespace KZ {

// Null collaborators are accepted here; a missing allocator or agent cache raises only when
// allocator() or agentCache() is called.
CorePipelineProcessorIf::CorePipelineProcessorIf(CorePipelineProcessorCollaborators collaborators)
    : m_job_id(collaborators.job_id),
      m_model_params("{}"),
      m_data_stream(std::move(collaborators.data_stream)),
      m_device_mask(collaborators.device_mask),
      m_worker_pool(std::move(collaborators.worker_pool)),
      m_allocator(std::move(collaborators.allocator)),
      m_agent_cache(std::move(collaborators.agent_cache))
{
}

CorePipelineProcessorIf::~CorePipelineProcessorIf() = default;

namespace {

// An idle object of the pool, or a new one from make when none is idle. Built
// outside the pool's lock: frames that find the pool empty at the same time
// each build their own.
template <typename Object, typename Pool, typename Make>
std::shared_ptr<Object> pooledOrMade(Pool& pool, Make make, const char* failure)
{
    std::shared_ptr<Object> object;
    if (pool.pop_front(object, 0)) {
        return object;
    }
    object = make();
    if (!object) {
        KZ_ERROR_ADD(ERROR, ERR_NOT_INITIALIZED, failure);
    }
    return object;
}

}  // namespace

std::shared_ptr<Preprocess> CorePipelineProcessorIf::preprocessorGet()
{
    // Configuration runs only for a new object. One from the pool comes as its last user left it,
    // which is why an object whose use raised must not be returned.
    return pooledOrMade<Preprocess>(
        m_preprocessors, [this] { return CoreProcessorHelper::preprocessorCreateAndConfigure(m_model_params); },
        "Fail to create pre-processor");
}

void CorePipelineProcessorIf::preprocessorReturn(std::shared_ptr<Preprocess> preprocessor)
{
    m_preprocessors.emplace_back(-1, nullptr, std::move(preprocessor));
}

std::shared_ptr<Postprocess> CorePipelineProcessorIf::postprocessorGet()
{
    return pooledOrMade<Postprocess>(
        m_postprocessors, [this] { return CoreProcessorHelper::postprocessorCreateAndConfigure(m_model_params); },
        "Fail to create post-processor");
}

void CorePipelineProcessorIf::postprocessorReturn(std::shared_ptr<Postprocess> postprocessor)
{
    m_postprocessors.emplace_back(-1, nullptr, std::move(postprocessor));
}

CoreResourceAllocator& CorePipelineProcessorIf::allocator() const
{
    if (!m_allocator) {
        throw std::logic_error("The processor was made without a resource allocator");
    }
    return *m_allocator;
}

CoreAgentCache& CorePipelineProcessorIf::agentCache() const
{
    if (!m_agent_cache) {
        throw std::logic_error("The processor was made without an agent cache");
    }
    return *m_agent_cache;
}

int32_t CorePipelineProcessorIf::frameSizeGet(const BasicTensorVector& frame)
{
    int32_t total = 0;
    for (const BasicTensor& tensor : frame) {
        total += static_cast<int32_t>(tensor.m_linear_size * tensor.m_elem_size);
    }
    return total;
}

void CorePipelineProcessorIf::errorResultWrite(const std::string& message, int frame_number) noexcept
{
    // Building the message and writing it both sit inside the try: the function is noexcept, so an
    // exception leaving it would end the process.
    try {
        m_data_stream->resultWrite(CoreProcessorHelper::errorCreate(message, &m_model_params), frame_number);
    } catch (...) {
    }
}

bool CorePipelineProcessorIf::receiverGone() const
{
    return m_data_stream && m_data_stream->receiverGone();
}

bool CorePipelineProcessorIf::framesWait(OutstandingFrames& frames, const Deadline& deadline) const
{
    // The stream has no wake-up for a receiver that goes: the wait looks in
    // slices, and only while frames are under way.
    constexpr double receiver_watch_ms = 200.0;
    constexpr double gone_receiver_wait_ms = 1000.0;
    const auto sliceOf = [&deadline](double limit_ms) {
        return Deadline::after(deadline.unlimited() ? limit_ms : std::min(limit_ms, deadline.remainingMs()));
    };
    // Waiting comes before the deadline check, so frames that end during the last slice still
    // count as done. With a 500 ms deadline and a receiver that stays, the slices are about 200,
    // 200 and 100 ms, then the result is false.
    for (;;) {
        if (frames.waitAllDone(sliceOf(receiver_watch_ms))) {
            return true;
        }
        if (deadline.expired()) {
            return false;
        }
        if (receiverGone()) {
            // This last wait is cut to the deadline too: with 300 ms left it lasts 300 ms, not
            // 1000.
            return frames.waitAllDone(sliceOf(gone_receiver_wait_ms));
        }
    }
}

}  // namespace KZ
