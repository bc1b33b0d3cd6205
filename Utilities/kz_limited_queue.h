#pragma once
// Blocking FIFO queue with an optional capacity, an optional drop-oldest mode,
// per-queue sequence numbers of accepted items and a one-way closed state.
// Every operation runs under a FairLock, so callers are served in arrival order.
//
// Takers and pushers wait on separate conditions, and a change wakes only
// whom it can serve: one plain taker per pushed item that no taker is
// already on its way to (the one spinning for it), one pusher per freed
// slot. Takers with a filter (pop_front with accept, take_best) may want any
// item, or the one that a removal brings to the front, so while one of them
// waits every push and removal wakes all takers. Waking everybody on every
// change made idle pool workers race for each task.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "Utilities/kz_deadline.h"
#include "Utilities/kz_fair_lock.h"
#include "Utilities/kz_hand_off_spin.h"
#include "Utilities/kz_lock_condition.h"
#include "Utilities/kz_spin_wait.h"

namespace KZ {

template <typename T, typename Lock = FairLock>
class LimitedQueue {
public:
    // Decides under the queue's lock whether the front item may be taken; it
    // must not call back into the same queue.
    using Acceptor = std::function<bool(const T&)>;

    // capacity 0 means no limit. With drop_oldest a push into a full queue
    // discards the front item instead of waiting.
    explicit LimitedQueue(uint64_t capacity = 0, bool drop_oldest = false)
        : m_capacity(capacity), m_drop_oldest(drop_oldest)
    {
    }

    LimitedQueue(const LimitedQueue&) = delete;
    LimitedQueue& operator=(const LimitedQueue&) = delete;

    // Destroys the remaining items and wakes all waiters; it does not close the
    // queue. Owners make sure nobody is blocked in the queue at this point.
    // The items are destroyed after the lock is released: an item's
    // destructor may run arbitrary code (a task holding the last reference to
    // its owner), which must not find the queue locked.
    virtual ~LimitedQueue()
    {
        std::deque<T> leftover;
        {
            std::unique_lock<Lock> guard(m_lock);
            leftover.swap(m_items);
            m_item_count.store(0);
        }
        wake_everybody();
    }

    // Constructs an item at the back. timeout_ms < 0 (or beyond the range of
    // Deadline) waits for space without limit, otherwise at most timeout_ms; a
    // NaN timeout raises std::invalid_argument when the push has to wait. True for an ordinary push, whose
    // sequence number is stored through sequence (when not null). False when
    // the queue is closed, the wait for space timed out, or the push dropped
    // the oldest item.
    template <typename... Args>
    bool emplace_back(double timeout_ms, uint64_t* sequence, Args&&... args)
    {
        return push(static_cast<std::unique_lock<std::mutex>*>(nullptr), timeout_ms, sequence,
                    std::forward<Args>(args)...);
    }

    // The same, for a caller that lets its pushers in one at a time through a
    // gate of its own, held on entry: the gate is let go as soon as the item
    // is queued, before a taker is woken, so that it is held hardly longer
    // than the queue's lock. Only for a queue whose pushes never wait
    // (capacity 0): a push waiting for space would hold the gate.
    template <typename Gate, typename... Args>
    bool emplace_back_gated(std::unique_lock<Gate>& gate, uint64_t* sequence, Args&&... args)
    {
        return push(&gate, -1, sequence, std::forward<Args>(args)...);
    }

private:
    template <typename Gate, typename... Args>
    bool push(std::unique_lock<Gate>* gate, double timeout_ms, uint64_t* sequence, Args&&... args)
    {
        std::unique_lock<Lock> guard(m_lock);
        if (m_closed.load()) {
            return false;
        }
        if (m_capacity != 0 && m_items.size() >= m_capacity) {
            if (m_drop_oldest) {
                [[maybe_unused]] T dropped = std::move(m_items.front());  // destroyed once the lock is released
                m_items.pop_front();
                m_items.emplace_back(std::forward<Args>(args)...);
                const bool wake_choosy = m_choosy_takers != 0;
                guard.unlock();
                if (wake_choosy) {
                    m_item_added.notify_all();
                }
                return false;
            }
            const auto has_space_or_closed = [this] { return m_closed.load() || m_items.size() < m_capacity; };
            const WaiterCount waiting(m_space_waiters);
            Deadline::after(timeout_ms).wait(m_space_freed, guard, has_space_or_closed);
            if (m_closed.load() || m_items.size() >= m_capacity) {
                return false;
            }
        }
        m_items.emplace_back(std::forward<Args>(args)...);
        m_item_count.store(m_items.size());
        if (sequence != nullptr) {
            *sequence = m_sequence;
        }
        ++m_sequence;
        m_taker_spin.handedOver();
        const TakerWake wake = taker_wake();
        guard.unlock();
        if (gate != nullptr) {
            gate->unlock();
        }
        wake.notify(m_item_added);
        return true;
    }

public:

    // Moves the front item into item and removes it. An acceptable item
    // present at entry is taken even when the queue is closed. timeout_ms 0
    // does not wait, < 0 waits without limit, NaN raises std::invalid_argument
    // when the pop has to wait. An empty accept takes any item.
    bool pop_front(T& item, double timeout_ms, const Acceptor& accept = Acceptor())
    {
        std::unique_lock<Lock> guard(m_lock);
        const auto front_acceptable = [&] { return !m_items.empty() && (!accept || accept(m_items.front())); };
        if (!front_acceptable()) {
            if (timeout_ms == 0) {
                return false;
            }
            const Deadline deadline = Deadline::after(timeout_ms);
            if (!accept) {
                plain_taker_spin(guard, deadline);
            }
            const auto ready = [&] { return m_closed.load() || front_acceptable(); };
            if (!ready()) {
                const WaiterCount waiting(accept ? m_choosy_takers : m_plain_takers);
                deadline.wait(m_item_added, guard, ready);
            }
            if (m_closed.load() || !front_acceptable()) {
                return false;
            }
        }
        item = std::move(m_items.front());
        m_items.pop_front();
        m_item_count.store(m_items.size());
        after_removal(guard);
        return true;
    }

    // Moves the back (newest) item into item and removes it, without waiting
    // and whether the queue is closed or not: a pusher takes back what it
    // has just queued. Its sequence number is not given out again. False
    // when the queue is empty.
    bool pop_back(T& item)
    {
        std::unique_lock<Lock> guard(m_lock);
        if (m_items.empty()) {
            return false;
        }
        item = std::move(m_items.back());
        m_items.pop_back();
        m_item_count.store(m_items.size());
        after_removal(guard);
        return true;
    }

    // Scores every queued item from the front (oldest) on, under the lock, and
    // takes the best one out of its place (the others keep their order).
    // score(candidate, best, best_score) is called with the best item so far,
    // or the front item while there is none, and the best score so far (0 at
    // first): a result above best_score makes the candidate the best (so the
    // older item wins a tie), -1 takes the candidate at once, 0 means the item
    // is not for this taker. While nothing scores above 0 it waits, without
    // limit, for a push, a removal or the close. False once the queue is
    // closed. score must not call back into the same queue.
    template <typename Score>
    bool take_best(T& item, Score&& score)
    {
        std::unique_lock<Lock> guard(m_lock);
        for (;;) {
            if (m_closed.load()) {
                return false;
            }
            const auto chosen = best_position(score);
            if (chosen != m_items.end()) {
                item = std::move(*chosen);
                m_items.erase(chosen);
                m_item_count.store(m_items.size());
                after_removal(guard);
                return true;
            }
            const WaiterCount waiting(m_choosy_takers);
            m_item_added.wait(guard);
        }
    }

    // Closes the queue and hands back every item still in it, in queue order,
    // in one step: no taker can remove one of them afterwards, so the caller
    // alone decides what becomes of them.
    std::deque<T> close_and_drain()
    {
        std::deque<T> remaining;
        {
            std::unique_lock<Lock> guard(m_lock);
            m_closed.store(true);
            remaining.swap(m_items);
            m_item_count.store(0);
        }
        wake_everybody();
        return remaining;
    }

    // One-way: later pushes fail at once and waiting pops return false.
    void close()
    {
        {
            std::unique_lock<Lock> guard(m_lock);
            m_closed.store(true);
        }
        wake_everybody();
    }

    bool closed() const { return m_closed.load(); }

    uint64_t size()
    {
        std::unique_lock<Lock> guard(m_lock);
        return m_items.size();
    }

    // Plain takers asleep for an item; lets tests see that takers wait.
    uint64_t plain_takers_asleep()
    {
        std::unique_lock<Lock> guard(m_lock);
        return m_plain_takers;
    }

private:
    // Counts a waiter of one kind for as long as it waits (under the lock).
    class WaiterCount {
    public:
        explicit WaiterCount(uint64_t& count) : m_count(count) { ++m_count; }
        ~WaiterCount() { --m_count; }
        WaiterCount(const WaiterCount&) = delete;
        WaiterCount& operator=(const WaiterCount&) = delete;

    private:
        uint64_t& m_count;
    };

    // Whom a new item must wake, decided under the lock, done after it.
    struct TakerWake {
        bool all = false;
        bool one = false;
        void notify(LockCondition& condition) const
        {
            if (all) {
                condition.notify_all();
            } else if (one) {
                condition.notify_one();
            }
        }
    };

    // A plain taker spinning for the next item takes it without a wake-up: a
    // sleeper is woken only for the items beyond that one.
    TakerWake taker_wake() const
    {
        const size_t on_the_way = m_taker_spin.spinnerPresent() ? 1 : 0;
        return TakerWake{m_choosy_takers != 0, m_plain_takers != 0 && m_items.size() > on_the_way};
    }

    // A plain taker that found the queue empty may watch the item count,
    // without the lock, for a short while before it sleeps: when items follow
    // each other within microseconds (a worker pool under load), the next one
    // comes sooner than a sleep and a wake-up take, and a pusher that finds a
    // taker spinning makes no wake-up call. One taker at a time spins, and
    // only while items have been coming close together (KZ::HandOffSpin); the
    // others sleep at once. The spinner queues up for the lock only once an
    // item is there, and watches on when another taker took it. Returns with
    // the lock held; the spinner has stopped spinning by then, and looks at
    // the queue under the lock before it sleeps.
    void plain_taker_spin(std::unique_lock<Lock>& guard, const Deadline& deadline)
    {
        if (!m_taker_spin.spinMayStart()) {
            return;
        }
        const auto spin_end = deadline.earlierOf(Deadline::Clock::now() + kSpinWaitLimit);
        do {
            guard.unlock();
            const bool pushed = m_taker_spin.spin(
                [this] { return m_item_count.load(std::memory_order_relaxed) != 0 || m_closed.load(); }, spin_end);
            guard.lock();
            if (!pushed) {
                return;
            }
        } while (m_items.empty() && !m_closed.load() && Deadline::Clock::now() < spin_end);
    }

    // A removal frees one slot, and it may bring an acceptable item to the
    // front for a taker with a filter.
    void after_removal(std::unique_lock<Lock>& guard)
    {
        const bool wake_pusher = m_space_waiters != 0;
        const bool wake_choosy = m_choosy_takers != 0;
        guard.unlock();
        if (wake_pusher) {
            m_space_freed.notify_one();
        }
        if (wake_choosy) {
            m_item_added.notify_all();
        }
    }

    void wake_everybody()
    {
        m_item_added.notify_all();
        m_space_freed.notify_all();
    }

    template <typename Score>
    typename std::deque<T>::iterator best_position(Score& score)
    {
        auto best = m_items.end();
        int best_score = 0;
        for (auto candidate = m_items.begin(); candidate != m_items.end(); ++candidate) {
            const T& compared = best == m_items.end() ? m_items.front() : *best;
            const int candidate_score = score(*candidate, compared, best_score);
            if (candidate_score == -1) {
                return candidate;
            }
            if (candidate_score > best_score) {
                best = candidate;
                best_score = candidate_score;
            }
        }
        return best;
    }

    std::deque<T> m_items;
    const uint64_t m_capacity;
    uint64_t m_sequence = 0;
    // The number of items, written under the lock, read without it by
    // spinning takers.
    std::atomic<size_t> m_item_count{0};
    const bool m_drop_oldest;
    Lock m_lock;
    uint64_t m_plain_takers = 0;   // waiting pops without a filter
    uint64_t m_choosy_takers = 0;  // waiting pops with a filter, and take_best
    uint64_t m_space_waiters = 0;  // pushes waiting for a free slot
    HandOffSpin m_taker_spin;      // of the plain takers
    LockCondition m_item_added;  // also: a removal, for the choosy
    LockCondition m_space_freed;
    std::atomic<bool> m_closed{false};
};

}  // namespace KZ
