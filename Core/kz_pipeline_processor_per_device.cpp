#include "Core/kz_pipeline_processor_per_device.h"

#include <utility>

#include "Core/kz_pipeline_processor_helpers.h"
#include "Utilities/kz_deadline.h"
#include "Utilities/kz_micro_thread_pool.h"
#include "Utilities/kz_trace.h"

namespace KZ {

uint64_t CorePipelineProcessorPerDevice::deviceBitNext(uint64_t& rotation_mask, uint64_t device_mask)
{
    const uint64_t bit = rotation_mask & (~rotation_mask + 1);
    rotation_mask &= ~bit;
    if (rotation_mask == 0) {
        rotation_mask = device_mask;
    }
    return bit;
}

void CorePipelineProcessorPerDevice::start()
{
    ::KZTrace::Tracer trace(::KZTrace::effectiveFacility(), m_trace.group, m_trace.start, KZTrace::lvlBasic,
                            "job=%d", m_job_id);
    m_rotation_mask = m_device_mask;
    m_outstanding->reset();
}

void CorePipelineProcessorPerDevice::forward(BasicTensorVector&& frame, int frame_number)
{
    ::KZTrace::Tracer trace(::KZTrace::effectiveFacility(), m_trace.group, m_trace.forward, KZTrace::lvlDetailed,
                            "job=%d, frame=%d", m_job_id, frame_number);
    const uint64_t device_bit = deviceBitNext(m_rotation_mask, m_device_mask);
    m_outstanding->add();
    try {
        m_worker_pool->taskSubmit(&CorePipelineProcessorPerDevice::frameTask,
                                  selfGet<CorePipelineProcessorPerDevice>(), m_outstanding, std::move(frame),
                                  frame_number, device_bit);
    } catch (...) {
        // No task will count this frame done; finish must not wait for it.
        m_outstanding->done();
        throw;
    }
}

void CorePipelineProcessorPerDevice::finish()
{
    ::KZTrace::Tracer trace(::KZTrace::effectiveFacility(), m_trace.group, m_trace.finish, KZTrace::lvlBasic,
                            "job=%d, tasks=%d", m_job_id, static_cast<int>(m_outstanding->count()));
    if (framesWait(*m_outstanding, Deadline::never())) {
        return;
    }
    if (::KZTrace::TracingFacility* facility = ::KZTrace::effectiveFacility()) {
        facility->tracePrintfDo(::KZTrace::TracingFacility::Point, m_trace.finish, KZTrace::lvlNone,
                                "job=%d: nobody takes results, %d frames left running", m_job_id,
                                static_cast<int>(m_outstanding->count()));
    }
}

void CorePipelineProcessorPerDevice::frameProcess(BasicTensorVector&& frame, int frame_number, uint64_t device_bit)
{
    ::KZTrace::Tracer trace(::KZTrace::effectiveFacility(), m_trace.group, m_trace.frame_process,
                            KZTrace::lvlDetailed, "job=%d, frame=%d, dev_mask=%llu", m_job_id, frame_number,
                            static_cast<unsigned long long>(device_bit));
    if (receiverGone()) {
        return;  // nobody takes the result: the frame is dropped, not run
    }
    try {
        frameRun(std::move(frame), frame_number, device_bit);
    } catch (...) {
        errorResultWrite(CoreProcessorHelper::currentErrorText(), frame_number);
    }
}

void CorePipelineProcessorPerDevice::frameTask(std::shared_ptr<CorePipelineProcessorPerDevice> self,
                                               std::shared_ptr<OutstandingFrames> outstanding,
                                               BasicTensorVector&& frame, int frame_number, uint64_t device_bit)
{
    // Let go of the processor before the frame counts as done: finish may
    // return then and the owner release the processor at once. Also when
    // even the error result could not be made (memory exhausted), so that
    // finish never waits for a frame that has ended.
    try {
        self->frameProcess(std::move(frame), frame_number, device_bit);
    } catch (...) {
        self.reset();
        outstanding->done();
        throw;
    }
    self.reset();
    outstanding->done();
}

}  // namespace KZ
