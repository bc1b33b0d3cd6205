#include "Core/kz_task_runner.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "Utilities/kz_micro_thread_pool.h"

namespace KZ {

namespace {

// Process-wide: ids stay unique across core systems built one after another.
std::atomic<int32_t> job_id_counter{0};

}  // namespace

CoreTaskRunner::CoreTaskRunner()
    : m_pool(std::make_shared<MicroThreadPool>(workerCountFor(std::thread::hardware_concurrency())))
{
}

CoreTaskRunner::~CoreTaskRunner()
{
    m_pool->stop();
    m_pool.reset();
}

size_t CoreTaskRunner::workerCountFor(unsigned hardware_threads)
{
    return std::max<size_t>(2, hardware_threads / 2);
}

int32_t CoreTaskRunner::jobIdNext()
{
    return job_id_counter.fetch_add(1) + 1;
}

}  // namespace KZ
