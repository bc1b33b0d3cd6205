#include "Utilities/kz_exit_joined_thread.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "Utilities/kz_fork_spare.h"

namespace KZ {

struct ExitJoinedThread::Record {
    std::function<void()> stop;
    std::thread thread;
    std::thread::id id;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;      // the body has returned
    bool joining = false;    // its owner is joining it
    bool released = false;   // joined or detached by its owner: stop is no longer called
    bool stopping = false;   // endAll is running stop
    bool abandoned = false;  // endAll gave up waiting: the thread parks where user code returns
};

namespace {

using Record = ExitJoinedThread::Record;

struct Registry {
    std::mutex mutex;
    bool ended = false;  // endAll has run
    std::vector<std::weak_ptr<Record>> records;
};

Registry*& registrySlot()
{
    static Registry* slot = new Registry();  // never destroyed: threads may end while the process exits
    return slot;
}

// The registry a forked child starts with, made before the fork.
ForkSpare<Registry> g_registry_spare;

Registry& registry()
{
    static const bool fork_handled = [] {
        // A forked child has none of these threads, and the registry's lock
        // may be held by one of them: the child starts a registry of its own.
        ::pthread_atfork([] { g_registry_spare.prepare(); }, [] { g_registry_spare.parent(); },
                         [] {
                             Registry* const fresh = g_registry_spare.child();
                             registrySlot() = fresh != nullptr ? fresh : new Registry();
                         });
        return true;
    }();
    static_cast<void>(fork_handled);
    return *registrySlot();
}

thread_local Record* t_record = nullptr;

// Waits until endAll no longer runs the stop function; the caller holds the record's lock.
void stoppingAwait(Record& record, std::unique_lock<std::mutex>& lock)
{
    record.changed.wait(lock, [&record] { return !record.stopping; });
}

}  // namespace

ExitJoinedThread::ExitJoinedThread(std::function<void()> body, std::function<void()> stop)
{
    auto record = std::make_shared<Record>();
    record->stop = std::move(stop);
    Registry& threads = registry();
    const std::lock_guard<std::mutex> lock(threads.mutex);
    if (threads.ended) {
        throw ExitBegun("ended by the program's exit");
    }
    record->thread = std::thread([record, body = std::move(body)]() mutable {
        t_record = record.get();
        try {
            body();
        } catch (...) {
        }
        body = nullptr;  // what it holds goes on this thread too, before the thread counts as ended
        {
            const std::lock_guard<std::mutex> ended_lock(record->mutex);
            record->ended = true;
        }
        record->changed.notify_all();
    });
    record->id = record->thread.get_id();
    // Records of threads that have gone make room for this one.
    auto& records = threads.records;
    records.erase(std::remove_if(records.begin(), records.end(), [](const auto& each) { return each.expired(); }),
                  records.end());
    records.push_back(record);
    m_record = std::move(record);
}

ExitJoinedThread& ExitJoinedThread::operator=(ExitJoinedThread&& other)
{
    if (this != &other) {
        if (joinable()) {
            join();
        }
        m_record = std::move(other.m_record);
    }
    return *this;
}

ExitJoinedThread::~ExitJoinedThread()
{
    if (!joinable()) {
        return;
    }
    if (get_id() == std::this_thread::get_id()) {
        detach();
    } else {
        join();
    }
}

bool ExitJoinedThread::joinable() const
{
    if (!m_record) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(m_record->mutex);
    return !m_record->released;
}

std::thread::id ExitJoinedThread::get_id() const
{
    return joinable() ? m_record->id : std::thread::id();
}

void ExitJoinedThread::join()
{
    if (!m_record) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no thread to join");
    }
    Record& record = *m_record;
    std::unique_lock<std::mutex> lock(record.mutex);
    if (record.released || record.joining) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no thread to join");
    }
    // Joinable until the join has ended, as a std::thread is: the thread
    // itself may ask meanwhile.
    record.joining = true;
    if (record.abandoned) {
        // Parked for good, or about to: joining would never end.
        if (record.thread.joinable()) {
            record.thread.detach();
        }
    } else {
        // Taken out under the lock: endAll may join the same thread.
        std::thread thread = std::move(record.thread);
        lock.unlock();
        if (thread.joinable()) {
            thread.join();
        }
        lock.lock();
        // When endAll took the thread, it has ended (endAll joins only ended threads).
        record.changed.wait(lock, [&record] { return record.ended || record.abandoned; });
    }
    stoppingAwait(record, lock);  // a stop under way still uses the owner
    record.released = true;
}

void ExitJoinedThread::detach()
{
    if (!m_record) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no thread to detach");
    }
    Record& record = *m_record;
    std::unique_lock<std::mutex> lock(record.mutex);
    if (record.released || record.joining) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no thread to detach");
    }
    stoppingAwait(record, lock);
    record.released = true;
    if (record.thread.joinable()) {
        // Still an exit-joined thread: endAll waits for its end, without stopping it.
        record.thread.detach();
    }
}

void ExitJoinedThread::endAll(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::shared_ptr<Record>> running;
    {
        Registry& threads = registry();
        const std::lock_guard<std::mutex> lock(threads.mutex);
        threads.ended = true;
        for (const auto& each : threads.records) {
            if (auto record = each.lock()) {
                running.push_back(std::move(record));
            }
        }
        threads.records.clear();
    }
    // Every thread is asked first, so that they all wind down together.
    for (const auto& record : running) {
        if (record->id == std::this_thread::get_id()) {
            continue;
        }
        std::unique_lock<std::mutex> lock(record->mutex);
        if (record->released || record->ended || !record->stop) {
            continue;
        }
        record->stopping = true;
        lock.unlock();
        try {
            record->stop();
        } catch (...) {
        }
        lock.lock();
        record->stopping = false;
        record->changed.notify_all();
    }
    for (const auto& record : running) {
        if (record->id == std::this_thread::get_id()) {
            continue;
        }
        std::unique_lock<std::mutex> lock(record->mutex);
        if (!record->changed.wait_until(lock, deadline, [&record] { return record->ended; })) {
            record->abandoned = true;
            continue;
        }
        std::thread thread = std::move(record->thread);  // empty when its owner took it
        lock.unlock();
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void ExitJoinedThread::parkIfAbandoned()
{
    Record* const record = t_record;
    if (record == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(record->mutex);
    if (!record->abandoned) {
        return;
    }
    // Nobody wakes it: the program is exiting.
    for (;;) {
        record->changed.wait(lock);
    }
}

}  // namespace KZ
