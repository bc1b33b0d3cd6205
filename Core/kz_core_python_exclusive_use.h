#pragma once
// One caller at a time for an object whose calls run without the interpreter
// lock: Python threads, which the lock kept apart, would otherwise enter it
// together. Waiting for the turn runs the calling thread's interruption check
// (Utilities/kz_wait_interruption.h) between slices, so Ctrl-C ends it.
//
// A forked child has none of its parent's other threads, but inherits their
// turn as it was, possibly taken for good: the child leaves that turn alone
// and starts with a free one of its own.

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "Utilities/kz_wait_interruption.h"

namespace KZPython {

class ExclusiveUse {
public:
    // Call with the interpreter lock held, which keeps the callers apart
    // here, before giving it up for take().
    void inheritedForget()
    {
        const pid_t process = ::getpid();
        if (process != m_owner) {
            static_cast<void>(m_mutex.release());  // may be held by a thread the child does not have
            m_mutex = std::make_unique<std::timed_mutex>();
            m_owner = process;
        }
    }

    // The turn, held until the returned lock is released. Call it without
    // the interpreter lock.
    std::unique_lock<std::timed_mutex> take()
    {
        std::unique_lock<std::timed_mutex> turn(*m_mutex, std::defer_lock);
        // Slices by the system clock: a wait by the steady clock locks through
        // pthread_mutex_clocklock, which the thread sanitizer does not see,
        // so it took the turn's release for an unlock of a free mutex. A step
        // of the system clock changes one slice's length, nothing more.
        while (!turn.try_lock_until(std::chrono::system_clock::now() + KZ::WaitInterruption::kSlice)) {
            KZ::WaitInterruption::check();
        }
        return turn;
    }

private:
    std::unique_ptr<std::timed_mutex> m_mutex = std::make_unique<std::timed_mutex>();
    pid_t m_owner = ::getpid();
};

}  // namespace KZPython
