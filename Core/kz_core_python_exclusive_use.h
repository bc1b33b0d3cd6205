#pragma once
// One caller at a time for an object whose calls run without the interpreter
// lock: Python threads, which the lock kept apart, would otherwise enter it
// together. Waiting for the turn runs the calling thread's interruption check
// (Utilities/kz_wait_interruption.h) between slices, so Ctrl-C ends it.

#include <mutex>

#include "Utilities/kz_wait_interruption.h"

namespace KZPython {

class ExclusiveUse {
public:
    // The turn, held until the returned lock is released. Call it without
    // the interpreter lock.
    std::unique_lock<std::timed_mutex> take()
    {
        std::unique_lock<std::timed_mutex> turn(m_mutex, std::defer_lock);
        while (!turn.try_lock_for(KZ::WaitInterruption::kSlice)) {
            KZ::WaitInterruption::check();
        }
        return turn;
    }

private:
    std::timed_mutex m_mutex;
};

}  // namespace KZPython
