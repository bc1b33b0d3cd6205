#pragma once
// Holds a thread at one of its allocations, at a point the test chooses by
// counting: a call that allocates as it goes (a listing being built, say)
// is stopped in the middle, for as long as the test needs, with whatever
// locks it holds there still held. Every operator new of this test program
// goes through it; on threads where no pause is armed it is plain malloc.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kztest {

class AllocationPause {
public:
    AllocationPause() = default;
    ~AllocationPause();
    AllocationPause(const AllocationPause&) = delete;
    AllocationPause& operator=(const AllocationPause&) = delete;

    // On the thread to hold: its allocation after `skipped` further ones
    // waits until release. Disarmed once it has been held, or by disarm.
    void armOnThisThread(size_t skipped);
    void disarmThisThread();

    // Whether the armed thread is held, waiting at most limit for it (only a
    // test that fails waits that long).
    bool heldWithin(std::chrono::seconds limit);
    bool held();
    // Lets the held thread (or the one still to be held) go on.
    void release();

    // Called by operator new on the armed thread (internal).
    void hold();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

}  // namespace kztest
