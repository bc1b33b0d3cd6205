#pragma once
// Count of the frames a processor has forwarded and not yet finished, with a
// wait for the count to reach zero. Every change wakes all waiters.
//
// The processor and its frame tasks share it: a task lets go of the processor
// first and then counts its frame done, so once finish has seen the count
// reach zero no pool thread holds the processor any more, and the owner that
// releases it after finish destroys it on its own thread.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "Utilities/kz_tensor_structs.h"

namespace KZ {

class OutstandingFrames {
public:
    void reset()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_count = 0;
        m_changed.notify_all();
    }

    void add()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_count;
        m_changed.notify_all();
    }

    void done()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        --m_count;
        m_changed.notify_all();
    }

    uint32_t count()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_count;
    }

    // Blocks without limit until every frame is done.
    void waitAllDone()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return m_count == 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint32_t m_count = 0;
};

// Body of the worker-pool task of a processor that runs each frame on one
// device: process the frame, then let go of the processor before the frame
// counts as done, so finish may return and the owner release the processor at once.
template <typename Processor>
void deviceFrameTask(std::shared_ptr<Processor> self, std::shared_ptr<OutstandingFrames> outstanding,
                     BasicTensorVector&& frame, int frame_number, uint64_t device_bit)
{
    self->frameProcess(std::move(frame), frame_number, device_bit);
    self.reset();
    outstanding->done();
}

}  // namespace KZ
