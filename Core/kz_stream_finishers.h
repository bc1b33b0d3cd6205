#pragma once
// A small fixed set of threads that finish closed streams. Finishing a
// stream waits for its frames in flight, which may take long, so it never
// runs on an I/O thread, and no stream gets a thread of its own.
//
// A job waits until its stream is ready (the owner calls ready once the
// frames in flight have their results, so the job hardly waits), or until a
// thread has nothing else to do. One thread takes ready jobs only: streams
// with slow frames never hold the close of a stream that is ready. A stream
// that never gets ready (its frames are dropped or stuck) is still finished,
// by another thread, whose wait its processor bounds.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace KZ {

class StreamFinishers {
public:
    class Job;
    using Ticket = std::shared_ptr<Job>;

    // thread_count threads (at least 2).
    explicit StreamFinishers(size_t thread_count);
    // Runs every job left, ready or not, then joins the threads.
    ~StreamFinishers();

    StreamFinishers(const StreamFinishers&) = delete;
    StreamFinishers& operator=(const StreamFinishers&) = delete;

    // Queues job; the ticket makes it ready. An exception that leaves the
    // job ends only the job.
    Ticket add(std::function<void()> job);

    // The job may run now. Any thread, also after the finishers are gone;
    // never waits. Idempotent.
    static void ready(const Ticket& ticket);

    // Every job queued so far may run now.
    void allReady();

    // Waits until every job queued so far has run.
    void drain();

private:
    struct Shared;
    static void workerRun(const std::shared_ptr<Shared>& shared, bool ready_only);

    const std::shared_ptr<Shared> m_shared;
    std::vector<std::thread> m_threads;
};

}  // namespace KZ
