#include "Core/kz_stream_finishers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <utility>

#include "Utilities/kz_thread_name.h"

namespace KZ {

struct StreamFinishers::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Ticket> ready;
    std::list<Ticket> waiting;  // oldest first
    size_t unfinished = 0;      // queued or running
    bool stopping = false;
};

class StreamFinishers::Job {
public:
    enum class Where { waiting, ready, taken };

    Job(std::function<void()> work, std::weak_ptr<Shared> shared) : m_work(std::move(work)), m_shared(std::move(shared))
    {
    }

    // All under the shared lock.
    std::function<void()> m_work;
    const std::weak_ptr<Shared> m_shared;
    Where m_where = Where::waiting;
    std::list<Ticket>::iterator m_in_waiting;
};

StreamFinishers::StreamFinishers(size_t thread_count) : m_shared(std::make_shared<Shared>())
{
    thread_count = std::max<size_t>(2, thread_count);
    try {
        for (size_t i = 0; i < thread_count; ++i) {
            m_threads.emplace_back(&StreamFinishers::workerRun, m_shared, i == 0);
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->stopping = true;
        }
        m_shared->changed.notify_all();
        for (std::thread& thread : m_threads) {
            thread.join();
        }
        throw;
    }
}

StreamFinishers::~StreamFinishers()
{
    allReady();
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->changed.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

StreamFinishers::Ticket StreamFinishers::add(std::function<void()> job)
{
    auto ticket = std::make_shared<Job>(std::move(job), m_shared);
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        ticket->m_in_waiting = m_shared->waiting.insert(m_shared->waiting.end(), ticket);
        ++m_shared->unfinished;
    }
    // Only a thread that also takes waiting jobs may take it.
    m_shared->changed.notify_all();
    return ticket;
}

void StreamFinishers::ready(const Ticket& ticket)
{
    const std::shared_ptr<Shared> shared = ticket->m_shared.lock();
    if (!shared) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (ticket->m_where != Job::Where::waiting) {
            return;
        }
        shared->waiting.erase(ticket->m_in_waiting);
        ticket->m_where = Job::Where::ready;
        shared->ready.push_back(ticket);
    }
    shared->changed.notify_all();
}

void StreamFinishers::allReady()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        for (const Ticket& ticket : m_shared->waiting) {
            ticket->m_where = Job::Where::ready;
            m_shared->ready.push_back(ticket);
        }
        m_shared->waiting.clear();
    }
    m_shared->changed.notify_all();
}

void StreamFinishers::drain()
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->changed.wait(lock, [this] { return m_shared->unfinished == 0; });
}

void StreamFinishers::workerRun(const std::shared_ptr<Shared>& shared, bool ready_only)
{
    threadNameSet("KZStreamFinish");
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (true) {
        Ticket ticket;
        if (!shared->ready.empty()) {
            ticket = std::move(shared->ready.front());
            shared->ready.pop_front();
        } else if (!ready_only && !shared->waiting.empty()) {
            ticket = std::move(shared->waiting.front());
            shared->waiting.pop_front();
        } else if (shared->stopping) {
            return;
        } else {
            shared->changed.wait(lock);
            continue;
        }
        ticket->m_where = Job::Where::taken;
        std::function<void()> work = std::move(ticket->m_work);
        ticket.reset();
        lock.unlock();
        try {
            work();
        } catch (...) {
            // The job reports its own failures; nobody waits for this one.
        }
        work = nullptr;  // what the job holds goes before it counts as run
        lock.lock();
        --shared->unfinished;
        shared->changed.notify_all();
    }
}

}  // namespace KZ
