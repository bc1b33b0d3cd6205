#include "Utilities/kz_micro_thread_pool.h"

#include "Utilities/kz_thread_name.h"

namespace KZ {

MicroThreadPool::MicroThreadPool(size_t worker_count)
{
    m_workers.reserve(worker_count);
    try {
        for (size_t i = 0; i < worker_count; ++i) {
            m_workers.emplace_back(&MicroThreadPool::workerRun, m_tasks);
        }
    } catch (...) {
        stop();
        throw;
    }
}

MicroThreadPool::~MicroThreadPool()
{
    stop();
}

void MicroThreadPool::stop()
{
    bool any_running = false;
    for (const std::thread& worker : m_workers) {
        any_running = any_running || worker.joinable();
    }
    if (!any_running) {
        return;
    }
    // One stop request per worker, queued behind every task submitted so far.
    for (size_t i = 0; i < m_workers.size(); ++i) {
        m_tasks->emplace_back(-1, nullptr, nullptr);
    }
    for (std::thread& worker : m_workers) {
        if (!worker.joinable()) {
            continue;
        }
        if (worker.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself: this worker takes the last stop
            // request once the task it is running returns.
            worker.detach();
        } else {
            worker.join();
        }
    }
}

void MicroThreadPool::loop()
{
    workerRun(m_tasks);
}

void MicroThreadPool::workerRun(const std::shared_ptr<TaskQueue>& tasks)
{
    threadNameSet("KZThreadPool");
    for (;;) {
        std::unique_ptr<TaskBase> task;
        if (!tasks->pop_front(task, -1)) {
            return;  // the task queue was closed
        }
        if (!task) {
            return;  // stop request
        }
        try {
            task->execute();
        } catch (...) {
            // A failing task must not end its worker; the task reports its own errors.
        }
    }
}

}  // namespace KZ
