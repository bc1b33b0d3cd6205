/*
 * Takes one frame from input tensors to a written result on a worker-pool thread. The tensors pass
 * from stage to stage through locals of frameRun, and a local timing object is filled along the
 * way, so one frame's data stays apart from another's. No stage catches anything: an exception
 * leaves frameRun, and the base class turns it into the frame's error result.
 */
#include "Core/kz_pipeline_processor_sync.h"

#include <chrono>
#include <exception>

#include <utility>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Core/kz_data_stream.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Core/kz_runtime_agent_holder.h"
#include "Core/kz_runtime_agent_if.h"
#include "Utilities/kz_micro_thread_pool.h"
#include "Utilities/kz_trace.h"


namespace KZ {

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point begin)
{
    // The steady clock ignores wall-clock changes, and the double keeps fractions: 2500
    // microseconds give 2.5.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

// The base class keeps a reference to this object, so it must outlive every processor; static
// storage ensures that.
const CorePipelineProcessorPerDevice::TraceNames trace_names{
    &__kz_trace_CorePipelineProcessorSync, "CorePipelineProcessorSync::start", "CorePipelineProcessorSync::forward",
    "CorePipelineProcessorSync::finish", "CorePipelineProcessorSync::frameProcess"};

}  // namespace

CorePipelineProcessorSync::CorePipelineProcessorSync(CorePipelineProcessorCollaborators collaborators)
    : CorePipelineProcessorPerDevice(trace_names, std::move(collaborators))
{
}

void CorePipelineProcessorSync::frameRun(BasicTensorVector&& frame, int frame_number, uint64_t device_bit)
{
    // The agent serves exactly the frame's device.
    const CoreAgentCache::CacheKey key = CoreProcessorHelper::keyParamsDeduce(m_model_params, device_bit);
    const bool measure_time = m_model_params.MeasureTime_get(0);
    json timing = json::object();

    BasicTensorVector inputs;
    {
        KZ_TRACE_SCOPE(CorePipelineProcessorSync, KZTrace::lvlFull, "CorePipelineProcessorSync::run::Preprocess");
        const auto begin = std::chrono::steady_clock::now();
        // Measured before forward below moves the frame away.
        timing[CoreProcessorHelper::TAG_INPUT_FRAME_SIZE] = frameSizeGet(frame);
        std::shared_ptr<Preprocess> preprocessor = preprocessorGet();
        inputs = preprocessor->forward(std::move(frame));
        // Reached only when forward succeeded; if it throws, the reference is dropped and the
        // preprocessor is not handed back.
        preprocessorReturn(std::move(preprocessor));
        timing[CoreProcessorHelper::TAG_PREPROCESS_DURATION] = millisecondsSince(begin);
    }

    BasicTensorVector outputs;
    {
        std::unique_ptr<RuntimeAgentHolder> holder;
        {
            KZ_TRACE_SCOPE(CorePipelineProcessorSync, KZTrace::lvlFull,
                           "CorePipelineProcessorSync::run::AgentAcquire");
            CoreAgentCache& cache = agentCache();
            // The holder gets the same key the agent was acquired with, as the release needs it.
            // Should inference raise, unwinding destroys the holder and the agent still goes back.
            holder = std::make_unique<RuntimeAgentHolder>(
                cache, CoreProcessorHelper::runtimeAgentAcquire(cache, m_job_id, key, m_model_params), key);
        }
        {
            KZ_TRACE_SCOPE(CorePipelineProcessorSync, KZTrace::lvlFull,
                           "CorePipelineProcessorSync::run::AgentForward");
            // Started after the agent was acquired, so time spent waiting for a device does not
            // count as inference.
            const auto begin = std::chrono::steady_clock::now();
            outputs = holder->m_agent->Forward(std::move(inputs), measure_time ? &timing : nullptr);
            timing[CoreProcessorHelper::TAG_INFERENCE_DURATION] = millisecondsSince(begin);
        }
        // The agent goes back to the cache, and its device is unlocked, before
        // post-processing, so other frames can use the device meanwhile.
        holder.reset();
    }

    json result;
    {
        KZ_TRACE_SCOPE(CorePipelineProcessorSync, KZTrace::lvlFull, "CorePipelineProcessorSync::run::Postprocess");
        const auto begin = std::chrono::steady_clock::now();
        std::shared_ptr<Postprocess> postprocessor = postprocessorGet();
        result = postprocessor->forward(outputs);
        postprocessorReturn(std::move(postprocessor));
        timing[CoreProcessorHelper::TAG_POSTPROCESS_DURATION] = millisecondsSince(begin);
    }

    // The stage durations are collected for every frame, but the result carries them only when the
    // model parameters ask for it.
    if (measure_time) {
        CoreProcessorHelper::timingDataEmbed(timing, result);
    }

    KZ_TRACE_SCOPE(CorePipelineProcessorSync, KZTrace::lvlFull, "CorePipelineProcessorSync::run::resultWrite");
    m_data_stream->resultWrite(std::move(result), frame_number);
}

}  // namespace KZ
