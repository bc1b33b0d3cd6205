#pragma once
// The point in time at which a timed wait gives up, made from a timeout in
// milliseconds the way every timed wait of the system reads one: 0 does not
// wait, a negative timeout or one beyond about 30 years waits without limit
// (so infinity and huge values never overflow a clock's arithmetic), and a
// timeout that is not a number is refused. One clock (the monotonic one) for
// every wait; only waits that the platform times against the wall clock get a
// wall-clock time, derived from what is left.

#include <time.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace KZ {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // Timeouts above this many milliseconds (about 31 years) count as no limit.
    static constexpr double MAX_LIMITED_MS = 1e12;

    // Raises std::invalid_argument for a timeout that is not a number.
    static Deadline after(double timeout_ms)
    {
        if (std::isnan(timeout_ms)) {
            throw std::invalid_argument("Timeout is not a number (NaN milliseconds)");
        }
        if (timeout_ms < 0 || timeout_ms > MAX_LIMITED_MS) {
            return never();
        }
        return Deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double, std::milli>(timeout_ms)));
    }

    static Deadline never() { return Deadline(); }

    bool unlimited() const { return m_unlimited; }

    // The moment itself; Clock::time_point::max() without limit.
    Clock::time_point until() const { return m_unlimited ? Clock::time_point::max() : m_time; }

    bool expired() const { return !m_unlimited && Clock::now() >= m_time; }

    // Milliseconds left, never below 0; -1 without limit.
    double remainingMs() const
    {
        if (m_unlimited) {
            return -1;
        }
        const double left = std::chrono::duration<double, std::milli>(m_time - Clock::now()).count();
        return left > 0 ? left : 0;
    }

    // The earlier of this deadline and time.
    Clock::time_point earlierOf(Clock::time_point time) const
    {
        return m_unlimited || time < m_time ? time : m_time;
    }

    // The same moment on the wall clock (CLOCK_REALTIME), for platform calls
    // that take an absolute wall-clock time. Only for a limited deadline.
    timespec realtime() const
    {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(m_time - Clock::now()).count();
        if (left > 0) {
            now.tv_sec += static_cast<time_t>(left / 1000000000);
            now.tv_nsec += static_cast<long>(left % 1000000000);
            if (now.tv_nsec > 999999999L) {
                now.tv_sec += 1;
                now.tv_nsec -= 1000000000L;
            }
        }
        return now;
    }

    // Waits on a condition variable (of any kind) until ready() holds or the
    // deadline passes; returns ready()'s last value.
    template <typename Condition, typename Lock, typename Ready>
    bool wait(Condition& condition, Lock& lock, Ready ready) const
    {
        if (m_unlimited) {
            condition.wait(lock, std::move(ready));
            return true;
        }
        return condition.wait_until(lock, m_time, std::move(ready));
    }

private:
    Deadline() = default;
    explicit Deadline(Clock::time_point time) : m_time(time), m_unlimited(false) {}

    Clock::time_point m_time{};
    bool m_unlimited = true;
};

}  // namespace KZ
