#include "Core/kz_job_threads.h"

#include <atomic>
#include <utility>

namespace KZ {

struct JobThreads::Job {
    std::thread thread;
    std::atomic<bool> ended{false};
};

JobThreads::~JobThreads()
{
    joinAll();
}

void JobThreads::run(std::function<void()> job)
{
    joinEnded();
    auto entry = std::make_shared<Job>();
    Job* const raw = entry.get();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The thread is stored before it can end: it only sets its own flag.
    entry->thread = std::thread([raw, job = std::move(job)] {
        try {
            job();
        } catch (...) {
            // The job reports its own failures; nobody waits for this one.
        }
        raw->ended = true;
    });
    m_jobs.push_back(std::move(entry));
}

void JobThreads::joinEnded()
{
    std::list<std::shared_ptr<Job>> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_jobs.begin(); it != m_jobs.end();) {
            if ((*it)->ended) {
                ended.push_back(std::move(*it));
                it = m_jobs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& job : ended) {
        job->thread.join();
    }
}

void JobThreads::joinAll()
{
    std::list<std::shared_ptr<Job>> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        all.swap(m_jobs);
    }
    for (const auto& job : all) {
        job->thread.join();
    }
}

}  // namespace KZ
