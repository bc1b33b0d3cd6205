#include "Core/kz_pipeline_processor_async.h"

#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include <utility>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Core/kz_data_stream.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Utilities/kz_deadline.h"
#include "Utilities/kz_micro_thread_pool.h"
#include "Utilities/kz_trace.h"


namespace KZ {

namespace {

// finish waits this long when the document gives no positive device timeout.
constexpr double finish_limit_without_timeout_ms = 100000.0;

double millisecondsSince(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

// Wall-clock milliseconds since the epoch: the hand-off stamp travels inside
// the frame's timing object through the agent.
double epochMillisecondsNow()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string unansweredFrameMessage(int frame_number, double waited_ms)
{
    std::ostringstream text;
    text << "No inference result for frame " << frame_number << " within " << waited_ms
         << " ms: the job finished without it";
    return text.str();
}

}  // namespace

CorePipelineProcessorAsync::CorePipelineProcessorAsync(CorePipelineProcessorCollaborators collaborators)
    : CorePipelineProcessorIf(std::move(collaborators)), m_cache_key{"DUMMY", "DUMMY", 0, 0}
{
}

void CorePipelineProcessorAsync::FrameLedger::taskEnded(bool frame_ended)
{
    // The frame first: finish waits for the frames and then for the tasks,
    // so it never sees the tasks end while a frame it waits for is under way.
    if (frame_ended) {
        outstanding.done();
    }
    holding_tasks.done();
}

void CorePipelineProcessorAsync::start()
{
    KZ_TRACE_SCOPE_PRINTF(CorePipelineProcessorAsync, KZTrace::lvlBasic, "CorePipelineProcessorAsync::start",
                          "job=%d", m_job_id);
    m_cache_key = CoreProcessorHelper::keyParamsDeduce(m_model_params, m_device_mask);
    m_ledger->outstanding.reset();
    {
        std::lock_guard<std::mutex> guard(m_ledger->lock);
        m_ledger->unanswered.clear();
        m_ledger->abandoned = false;
    }
    std::shared_ptr<RuntimeAgentIf> agent =
        CoreProcessorHelper::runtimeAgentAcquire(agentCache(), m_job_id, m_cache_key, m_model_params);
    std::lock_guard<std::mutex> guard(m_ledger->lock);
    m_ledger->agent = std::move(agent);
}

void CorePipelineProcessorAsync::forward(BasicTensorVector&& frame, int frame_number)
{
    KZ_TRACE_SCOPE_PRINTF(CorePipelineProcessorAsync, KZTrace::lvlDetailed, "CorePipelineProcessorAsync::forward",
                          "job=%d, frame=%d", m_job_id, frame_number);
    {
        std::lock_guard<std::mutex> guard(m_ledger->lock);
        m_ledger->unanswered.insert(frame_number);
    }
    m_ledger->outstanding.add();
    m_ledger->holding_tasks.add();
    m_worker_pool->taskSubmit(&CorePipelineProcessorAsync::frameTask, selfGet<CorePipelineProcessorAsync>(),
                              std::move(frame), frame_number);
}

void CorePipelineProcessorAsync::finish()
{
    FrameLedger& ledger = *m_ledger;
    const uint32_t outstanding = ledger.outstanding.count();
    KZ_TRACE_SCOPE_PRINTF(CorePipelineProcessorAsync, KZTrace::lvlBasic, "CorePipelineProcessorAsync::finish",
                          "job=%d, tasks=%d", m_job_id, static_cast<int>(outstanding));
    const double timeout_ms = m_model_params.DeviceTimeout_ms_get(0);
    // An infinite or huge timeout waits without limit (Deadline). With no
    // frame outstanding, tasks may still be ending: a frame task whose agent
    // completed the frame before the hand-off returned, say. They hold the
    // processor, and with it the core system's parts, so they are waited for
    // too, one timeout at most.
    double limit_ms = finish_limit_without_timeout_ms;
    if (timeout_ms > 0) {
        limit_ms = (outstanding == 0 ? 1.0 : 2.0 * outstanding) * timeout_ms;
    }
    // Frames first, then the tasks still ending: no task starts holding the
    // processor once every frame is done. Frames whose results nobody takes
    // any more are given up on sooner (framesWait).
    const auto begin = std::chrono::steady_clock::now();
    const Deadline deadline = Deadline::after(limit_ms);
    if (framesWait(ledger.outstanding, deadline)) {
        framesWait(ledger.holding_tasks, deadline);
    }
    const double waited_ms = millisecondsSince(begin);

    std::multiset<int> unanswered;
    std::unique_lock<std::mutex> lock(ledger.lock);
    const uint32_t left = ledger.outstanding.count();
    if (left != 0) {
        KZ_TRACE_POINT_PRINTF(CorePipelineProcessorAsync, KZTrace::lvlNone,
                              "CorePipelineProcessorAsync::finish() timeout", "job=%d, outstanding tasks=%d",
                              m_job_id, static_cast<int>(left));
        // From here on the tasks and completions of these frames end without
        // writing; the frames are answered now. A frame whose result was
        // written meanwhile has left the unanswered set and is not answered twice.
        ledger.abandoned = true;
        unanswered.swap(ledger.unanswered);
    }
    std::shared_ptr<RuntimeAgentIf> agent = std::move(ledger.agent);
    lock.unlock();

    for (const int frame_number : unanswered) {
        errorResultWrite(unansweredFrameMessage(frame_number, waited_ms), frame_number);
    }

    if (agent) {
        try {
            agent->onJobFinish(m_job_id);
        } catch (...) {
            agent.reset();
            CoreProcessorHelper::runtimeAgentRelease(agentCache(), m_cache_key);
            throw;
        }
        agent.reset();
        CoreProcessorHelper::runtimeAgentRelease(agentCache(), m_cache_key);
    }
}

void CorePipelineProcessorAsync::frameTask(std::shared_ptr<CorePipelineProcessorAsync> self,
                                           BasicTensorVector&& frame, int frame_number)
{
    const std::shared_ptr<FrameLedger> ledger = self->m_ledger;
    const bool frame_ended = self->frameProcess(std::move(frame), frame_number);
    // Let go of the processor before the task counts as ended: finish may
    // return then and the owner release the processor at once.
    self.reset();
    ledger->taskEnded(frame_ended);
}

bool CorePipelineProcessorAsync::frameProcess(BasicTensorVector&& frame, int frame_number)
{
    KZ_TRACE_SCOPE_PRINTF(CorePipelineProcessorAsync, KZTrace::lvlDetailed,
                          "CorePipelineProcessorAsync::frameProcess", "job=%d, frame=%d", m_job_id, frame_number);
    // Nobody takes the result of a frame of a client that has gone: it is
    // dropped, not run.
    if (abandoned() || receiverGone()) {
        return true;
    }
    FrameEndMark frame_end;
    try {
        frame_end = std::make_shared<std::atomic<bool>>(false);
        RuntimeAgentIf::TaskInfo info;
        info.m_frame = frame_number;
        info.m_job = m_job_id;
        info.m_user_data = 0;
        info.m_timing = json::object();

        BasicTensorVector inputs;
        {
            KZ_TRACE_SCOPE(CorePipelineProcessorAsync, KZTrace::lvlFull,
                           "CorePipelineProcessorAsync::frameProcess::preprocess");
            const auto begin = std::chrono::steady_clock::now();
            std::shared_ptr<Preprocess> preprocessor = preprocessorGet();
            info.m_timing[CoreProcessorHelper::TAG_INPUT_FRAME_SIZE] = frameSizeGet(frame);
            inputs = preprocessor->forward(std::move(frame));
            preprocessorReturn(std::move(preprocessor));
            info.m_timing[CoreProcessorHelper::TAG_PREPROCESS_DURATION] = millisecondsSince(begin);
        }

        KZ_TRACE_SCOPE(CorePipelineProcessorAsync, KZTrace::lvlFull,
                       "CorePipelineProcessorAsync::frameProcess::inference");
        std::shared_ptr<RuntimeAgentIf> agent;
        {
            std::lock_guard<std::mutex> guard(m_ledger->lock);
            if (m_ledger->abandoned) {
                return true;
            }
            agent = m_ledger->agent;
        }
        if (!agent) {
            throw std::logic_error("The asynchronous processor has no runtime agent: it was not started");
        }
        // The completion turns this stamp into the time from hand-off to completion.
        info.m_timing[CoreProcessorHelper::TAG_INFERENCE_DURATION] = epochMillisecondsNow();
        // The completion holds the processor, and with it the document the
        // agent is given, until it is called; the call hands that share on to
        // the result-processing task. A second call of the same object finds
        // nothing to hand on, a call of a copy finds the frame's end taken.
        agent->forwardAsync(std::move(inputs), std::move(info), m_model_params,
                            [self = selfGet<CorePipelineProcessorAsync>(), frame_end](
                                RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& done) mutable {
                                if (self) {
                                    resultCallback(std::move(self), std::move(outputs), std::move(done), frame_end);
                                }
                            });
        return false;
    } catch (...) {
        if (frame_end && frame_end->exchange(true)) {
            return false;  // completed before the hand-off raised: its result task ends the frame
        }
        if (frameClaim(frame_number)) {
            errorResultWrite(CoreProcessorHelper::currentErrorText(), frame_number);
        }
        return true;
    }
}

void CorePipelineProcessorAsync::resultCallback(std::shared_ptr<CorePipelineProcessorAsync> self,
                                                RuntimeAgentIf::TensorContainer&& outputs,
                                                RuntimeAgentIf::TaskInfo&& info, const FrameEndMark& frame_end)
{
    KZ_TRACE_SCOPE_PRINTF(CorePipelineProcessorAsync, KZTrace::lvlFull, "CorePipelineProcessorAsync::resultCallback",
                          "job=%d, frame=%d", self->m_job_id, info.m_frame);
    if (frame_end->exchange(true)) {
        return;  // the hand-off raised and ended the frame, or a copy of this completion ran
    }
    const std::shared_ptr<FrameLedger> ledger = self->m_ledger;
    bool given_up = false;
    {
        std::lock_guard<std::mutex> guard(ledger->lock);
        given_up = ledger->abandoned;
        if (!given_up) {
            ledger->holding_tasks.add();  // the result-processing task
        }
    }
    if (given_up) {
        // The frame was answered when finish gave up on it.
        self.reset();
        ledger->outstanding.done();
        return;
    }
    json& stamp = info.m_timing[CoreProcessorHelper::TAG_INFERENCE_DURATION];
    if (stamp.is_number()) {
        stamp = epochMillisecondsNow() - stamp.get<double>();
    }
    const std::shared_ptr<MicroThreadPool> pool = self->m_worker_pool;
    pool->taskSubmit(&CorePipelineProcessorAsync::resultTask, std::move(self), std::move(info), std::move(outputs));
}

void CorePipelineProcessorAsync::resultTask(std::shared_ptr<CorePipelineProcessorAsync> self,
                                            RuntimeAgentIf::TaskInfo&& info, RuntimeAgentIf::TensorContainer&& outputs)
{
    const std::shared_ptr<FrameLedger> ledger = self->m_ledger;
    self->resultProcess(std::move(outputs), std::move(info));
    self.reset();
    ledger->taskEnded(true);
}

void CorePipelineProcessorAsync::resultProcess(RuntimeAgentIf::TensorContainer&& outputs,
                                               RuntimeAgentIf::TaskInfo&& info)
{
    const int frame_number = info.m_frame;
    KZ_TRACE_SCOPE_PRINTF(CorePipelineProcessorAsync, KZTrace::lvlDetailed,
                          "CorePipelineProcessorAsync::resultCallback::result_processing_task", "job=%d, frame=%d",
                          m_job_id, frame_number);
    if (abandoned() || receiverGone()) {
        return;
    }
    bool claimed = false;
    try {
        json result;
        if (!info.m_error.empty()) {
            KZ_TRACE_POINT(CorePipelineProcessorAsync, KZTrace::lvlFull,
                           "CorePipelineProcessorAsync::resultCallback::error");
            result = CoreProcessorHelper::errorCreate(info.m_error, &m_model_params);
        } else {
            {
                KZ_TRACE_SCOPE(CorePipelineProcessorAsync, KZTrace::lvlFull,
                               "CorePipelineProcessorAsync::resultCallback::Postprocess");
                const auto begin = std::chrono::steady_clock::now();
                std::shared_ptr<Postprocess> postprocessor = postprocessorGet();
                result = postprocessor->forward(outputs.m_tensors);
                postprocessorReturn(std::move(postprocessor));
                info.m_timing[CoreProcessorHelper::TAG_POSTPROCESS_DURATION] = millisecondsSince(begin);
            }
            if (m_model_params.MeasureTime_get(0)) {
                CoreProcessorHelper::timingDataEmbed(info.m_timing, result);
            }
        }
        // Claimed only now, right before the write: a frame that finish
        // answered meanwhile is not answered twice.
        claimed = frameClaim(frame_number);
        if (claimed) {
            KZ_TRACE_SCOPE(CorePipelineProcessorAsync, KZTrace::lvlFull,
                           "CorePipelineProcessorAsync::resultCallback::resultWrite");
            m_data_stream->resultWrite(std::move(result), frame_number);
        }
    } catch (...) {
        KZ_TRACE_POINT(CorePipelineProcessorAsync, KZTrace::lvlFull,
                       "CorePipelineProcessorAsync::resultCallback::error");
        if (claimed || frameClaim(frame_number)) {
            errorResultWrite(CoreProcessorHelper::currentErrorText(), frame_number);
        }
    }
}

bool CorePipelineProcessorAsync::frameClaim(int frame_number)
{
    std::lock_guard<std::mutex> guard(m_ledger->lock);
    const auto found = m_ledger->unanswered.find(frame_number);
    if (found == m_ledger->unanswered.end()) {
        return false;
    }
    m_ledger->unanswered.erase(found);
    return true;
}

bool CorePipelineProcessorAsync::abandoned()
{
    std::lock_guard<std::mutex> guard(m_ledger->lock);
    return m_ledger->abandoned;
}

}  // namespace KZ
