/*
 * Keeps a count under a mutex: give raises it and wakes one waiter, take lowers it once it is at
 * least 1. Moving transfers the count but neither the mutex nor the condition variable.
 */
#pragma once
// A counting semaphore: take waits while the count is below 1.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace KZ {

class Semaphore {
public:
    // A negative start is accepted: from -1, two gives are needed before one take passes.
    explicit Semaphore(int64_t count = 0) : m_count(count) {}
    // Moves the count and leaves 0 behind; nobody may wait on either side.
    Semaphore(Semaphore&& other) noexcept : m_count(other.exchangeCount(0)) {}
    Semaphore& operator=(Semaphore&& other) noexcept
    {
        if (this != &other) {
            // The two mutexes are locked one after the other, never together, so opposite moves
            // cannot deadlock. The target's old count is overwritten, not added.
            const int64_t moved = other.exchangeCount(0);
            exchangeCount(moved);
        }
        return *this;
    }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void take()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Rechecked after every wake-up, since another taker may have been faster.
        m_available.wait(lock, [this] { return m_count >= 1; });
        --m_count;
    }

    void give()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            ++m_count;
        }
        m_available.notify_one();
    }

    int64_t count() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_count;
    }

private:
    int64_t exchangeCount(int64_t value)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const int64_t previous = m_count;
        m_count = value;
        return previous;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_available;
    int64_t m_count;
};

}  // namespace KZ
