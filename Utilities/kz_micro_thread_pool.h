#pragma once
// A fixed set of worker threads that run type-erased tasks from one shared
// FIFO task queue, in submission order.

#include <cstddef>
#include <memory>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Utilities/kz_limited_queue.h"
#include "Utilities/kz_spinning_mutex.h"

namespace KZ {

class MicroThreadPool {
public:
    // Abstract unit of work. An empty task pointer asks one worker to end.
    class TaskBase {
    public:
        virtual void execute() = 0;
        virtual ~TaskBase() = default;
    };

    // A callable together with decayed copies of the arguments it is called
    // with; execute moves the arguments out into the call.
    template <typename F, typename... Args>
    class Task : public TaskBase {
    public:
        template <typename Fn, typename... A>
        explicit Task(Fn&& callable, A&&... args)
            : m_callable(std::forward<Fn>(callable)), m_args(std::forward<A>(args)...)
        {
        }

        void execute() override { std::apply(std::move(m_callable), std::move(m_args)); }

    private:
        std::decay_t<F> m_callable;
        std::tuple<std::decay_t<Args>...> m_args;
    };

    using TaskQueue = LimitedQueue<std::unique_ptr<TaskBase>, FairLock>;

    // Starts worker_count workers. When a thread cannot be started, the ones
    // already running are stopped and joined before the failure is passed on.
    explicit MicroThreadPool(size_t worker_count);
    MicroThreadPool(const MicroThreadPool&) = delete;
    MicroThreadPool& operator=(const MicroThreadPool&) = delete;

    // Stops the workers; tasks still queued afterwards are dropped unrun. It
    // may run on one of the pool's own workers (a task dropped the last
    // reference to the pool's owner): that worker is let go instead of
    // joined and ends once its current task returns.
    ~MicroThreadPool();

    // Queues callable(args...) behind every task submitted before. The task
    // queue has no limit, so this never blocks.
    template <typename F, typename... Args>
    void taskSubmit(F&& callable, Args&&... args)
    {
        std::unique_ptr<TaskBase> task =
            std::make_unique<Task<F, Args...>>(std::forward<F>(callable), std::forward<Args>(args)...);
        std::unique_lock<SpinningMutex> gate(m_submit_gate);
        m_tasks->emplace_back_gated(gate, nullptr, std::move(task));
    }

    // Lets every task queued so far run, then ends and joins the workers (a
    // worker calling it is detached, never joined by itself). A second call
    // does nothing.
    void stop();

    // Body of each worker thread.
    void loop();

private:
    static void workerRun(const std::shared_ptr<TaskQueue>& tasks);

    std::vector<std::thread> m_workers;
    // Submitters queue up for the task queue's fair lock one at a time. In
    // a fair line every waiter that sleeps holds up all behind it until it
    // is awake, and a served stream's connection threads (one per stream)
    // submitting all at once made such lines long: the workers, queueing in
    // the same line for their next task, spent more time there than running
    // tasks. Through the gate (not fair, a short spin before a sleep) the line
    // holds at most one submitter besides the workers; a submitter's own
    // order is kept, as it submits one task after another.
    SpinningMutex m_submit_gate;
    // Shared with the workers, so that a worker let go by a stop on its own
    // thread still has its queue after the pool object is gone.
    std::shared_ptr<TaskQueue> m_tasks = std::make_shared<TaskQueue>(0, false);
};

}  // namespace KZ
