#pragma once
// A device's cross-process lock as this process holds it: taken by one thread
// and released by any thread of the process.
//
// The device mutex belongs to the thread that locked it: only that thread may
// unlock it, and it is released when that thread ends. So every lock and
// unlock of the mutex runs on one keeper thread of the device, which lives as
// long as this object; the threads that take and release the device only ask
// it. Inside the process the device is held by at most one caller at a time;
// a caller that releases it while another caller of this process waits hands
// it over without releasing the mutex in between. Another process still takes
// the device over when this process dies holding it: the kernel drops the
// lock with the process.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "Utilities/kz_deadline.h"
#include "Utilities/kz_interprocess_mutex.h"

namespace KZ {

class DeviceMutexKeeper {
public:
    // The mutex must outlive this object.
    explicit DeviceMutexKeeper(InterprocessMutex& mutex);
    // Releases the device when this process still holds it, then ends the
    // keeper thread.
    ~DeviceMutexKeeper();

    DeviceMutexKeeper(const DeviceMutexKeeper&) = delete;
    DeviceMutexKeeper& operator=(const DeviceMutexKeeper&) = delete;

    // timeout_ms 0 tries once, < 0 waits without limit, > 0 waits that long
    // (in and outside the process together); NaN raises. True when the
    // caller now holds the device (also when taken over from a dead owner).
    bool lock(double timeout_ms);
    // Releases the device; any thread of the process may call it. Raises when
    // the device is not held or the mutex refuses the release.
    void unlock();

private:
    enum class Request { None, Lock, Unlock, Stop };

    // Has the keeper thread run the request and returns its answer (the
    // mutex's errors are raised here). Called with m_lock held through lock.
    bool keeperAsk(Request request, const Deadline& deadline, std::unique_lock<std::mutex>& lock);
    void keeperLoop();
    // Releases the mutex when it is held for nobody (a hand-over whose
    // waiters all gave up).
    void releaseWhenUnused(std::unique_lock<std::mutex>& lock);
    // Releases the mutex through the keeper; raises as unlock does.
    void mutexRelease(std::unique_lock<std::mutex>& lock);

    InterprocessMutex& m_mutex;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;         // a caller of this process holds the device
    bool m_mutex_held = false;   // the keeper holds the inter-process mutex
    bool m_releasing = false;    // the keeper is releasing the mutex
    int m_waiters = 0;           // callers waiting for the device in this process

    // The one request the keeper works on, and its answer.
    Request m_request = Request::None;
    Deadline m_request_deadline = Deadline::never();
    bool m_answered = false;
    bool m_answer = false;
    std::exception_ptr m_answer_error;
    std::condition_variable m_request_signal;
    std::condition_variable m_answer_signal;
    std::thread m_keeper;
};

}  // namespace KZ
