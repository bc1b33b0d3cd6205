#pragma once
// The core system's engine for inference jobs: the worker pool on which every
// pipeline processor runs its frame tasks, and job numbering.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace KZ {

class MicroThreadPool;

class CoreTaskRunner {
public:
    // Starts the worker pool with workerCountFor(hardware threads) workers.
    CoreTaskRunner();
    // Stops the pool: queued tasks run, then every worker is joined.
    virtual ~CoreTaskRunner();

    CoreTaskRunner(const CoreTaskRunner&) = delete;
    CoreTaskRunner& operator=(const CoreTaskRunner&) = delete;

    // max(2, hardware_threads / 2): half the hardware threads, at least two
    // (also when the platform reports 0, unknown).
    static size_t workerCountFor(unsigned hardware_threads);

    // The next job id of this process: 1 for the first job, never reused.
    static int32_t jobIdNext();

    // The pool that every processor shares (each keeps its own reference).
    const std::shared_ptr<MicroThreadPool>& pool() const { return m_pool; }

private:
    std::shared_ptr<MicroThreadPool> m_pool;
};

}  // namespace KZ
