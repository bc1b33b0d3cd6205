#pragma once
// Jobs that may wait a long time, each run on a thread of its own so that
// their caller (an I/O thread) never waits: the HTTP server finishes closed
// streams this way. A thread is joined once its job has ended (at the next
// run) and every one at the latest by joinAll or the destructor.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace KZ {

class JobThreads {
public:
    JobThreads() = default;
    // Joins every thread (waits for their jobs).
    ~JobThreads();

    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;

    // Starts job on a new thread; raises std::system_error when no thread
    // can be made. An exception that leaves the job ends only the job.
    void run(std::function<void()> job);

    // Waits for every job started so far.
    void joinAll();

private:
    struct Job;
    void joinEnded();

    std::mutex m_mutex;
    std::list<std::shared_ptr<Job>> m_jobs;
};

}  // namespace KZ
