/*
 * Runs every lock and unlock of one inter-process mutex on a single keeper thread, so that callers
 * on other threads can take and release it. A caller first wins the in-process claim (m_held),
 * then passes a request to the keeper through keeperAsk and sleeps until keeperLoop has answered.
 * All state is guarded by m_lock, which both sides let go while they wait. The keeper starts with
 * the first request and ends with Stop, sent by the destructor.
 */
#include "Core/kz_device_mutex_keeper.h"

#include <stdexcept>
#include <utility>

#include "Utilities/kz_thread_name.h"

namespace KZ {

DeviceMutexKeeper::DeviceMutexKeeper(InterprocessMutex& mutex) : m_mutex(mutex) {}

DeviceMutexKeeper::~DeviceMutexKeeper()
{
    std::unique_lock<std::mutex> lock(m_lock);
    // A release under way has dropped m_lock inside keeperAsk, so its outcome must be known before
    // m_mutex_held is read.
    m_changed.wait(lock, [this] { return !m_releasing; });
    if (m_mutex_held) {
        try {
            mutexRelease(lock);
        } catch (...) {
            // Still held by the keeper: the keeper's end below releases it.
        }
    }
    if (m_keeper.joinable()) {
        try {
            keeperAsk(Request::Stop, Deadline::never(), lock);
        } catch (...) {
        }
        lock.unlock();
        m_keeper.join();
    }
}

bool DeviceMutexKeeper::lock(double timeout_ms)
{
    const Deadline deadline = Deadline::after(timeout_ms);
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_waiters;
    const bool free = deadline.wait(m_changed, lock, [this] { return !m_held && !m_releasing; });
    --m_waiters;
    if (!free) {
        releaseWhenUnused(lock);
        return false;
    }
    // Claimed before the keeper is asked: keeperAsk lets m_lock go while waiting, and other
    // callers must already find the device taken.
    m_held = true;
    if (m_mutex_held) {
        return true;  // handed over inside the process
    }
    bool taken = false;
    try {
        taken = keeperAsk(Request::Lock, deadline, lock);
    } catch (...) {
        m_held = false;
        m_changed.notify_all();
        throw;
    }
    if (!taken) {
        m_held = false;
        m_changed.notify_all();
        return false;
    }
    m_mutex_held = true;
    return true;
}

void DeviceMutexKeeper::unlock()
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_held) {
        throw std::logic_error("Fail to release mutex '" + m_mutex.name() + "': this process does not hold it");
    }
    m_held = false;
    // m_mutex_held stays true here, so the caller that wakes returns from lock() without asking
    // the keeper.
    if (m_waiters > 0) {
        m_changed.notify_all();  // the next caller takes it over as it is
        return;
    }
    mutexRelease(lock);
}

void DeviceMutexKeeper::releaseWhenUnused(std::unique_lock<std::mutex>& lock)
{
    if (!m_held && m_mutex_held && m_waiters == 0 && !m_releasing) {
        try {
            mutexRelease(lock);
        } catch (...) {
            // Nobody asked for this release; the mutex stays held by the keeper
            // and the next caller takes it over as it is.
        }
    }
}

void DeviceMutexKeeper::mutexRelease(std::unique_lock<std::mutex>& lock)
{
    m_releasing = true;
    try {
        keeperAsk(Request::Unlock, Deadline::never(), lock);
    } catch (...) {
        // m_mutex_held is left true after a failed release, so the next lock() takes the mutex
        // over instead of locking it twice.
        m_releasing = false;
        m_changed.notify_all();
        throw;
    }
    m_mutex_held = false;
    m_releasing = false;
    m_changed.notify_all();
}

bool DeviceMutexKeeper::keeperAsk(Request request, const Deadline& deadline, std::unique_lock<std::mutex>& lock)
{
    if (!m_keeper.joinable()) {
        m_keeper = std::thread(&DeviceMutexKeeper::keeperLoop, this);
    }
    m_answer_signal.wait(lock, [this] { return m_request == Request::None; });
    m_request = request;
    m_request_deadline = deadline;
    m_answered = false;
    m_answer_error = nullptr;
    m_request_signal.notify_one();
    m_answer_signal.wait(lock, [this] { return m_answered; });
    const bool answer = m_answer;
    const std::exception_ptr error = std::exchange(m_answer_error, nullptr);
    m_request = Request::None;
    m_answered = false;
    m_answer_signal.notify_all();
    if (error) {
        std::rethrow_exception(error);
    }
    return answer;
}

void DeviceMutexKeeper::keeperLoop()
{
    threadNameSet("KZDeviceKeeper");
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // Testing m_answered keeps the keeper from running the same request again before the asker
        // has collected the answer and reset m_request.
        m_request_signal.wait(lock, [this] { return m_request != Request::None && !m_answered; });
        const Request request = m_request;
        const Deadline deadline = m_request_deadline;
        bool answer = true;
        std::exception_ptr error;
        if (request != Request::Stop) {
            // The mutex call may block for long; without m_lock, other callers can meanwhile queue
            // and time out on their own deadlines.
            lock.unlock();
            try {
                if (request == Request::Lock) {
                    // Time spent queueing in the process is already used up: with a timeout of 500
                    // ms and 200 ms of queueing, about 300 ms remain here.
                    answer = m_mutex.lock(deadline.remainingMs());
                } else {
                    m_mutex.unlock();
                }
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
        }
        m_answer = answer;
        m_answer_error = error;
        m_answered = true;
        m_answer_signal.notify_all();
        if (request == Request::Stop) {
            return;
        }
    }
}

}  // namespace KZ
