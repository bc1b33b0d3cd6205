#include "Utilities/kz_wait_interruption.h"

#include <utility>

namespace KZ {

namespace {

thread_local const WaitInterruption::check_t* t_check = nullptr;
thread_local WaitInterruption::OwnThreads* t_own_threads = nullptr;

}  // namespace

WaitInterruption::OwnThreads::OwnThreads(std::function<void()> end) : m_end(std::move(end)), m_outer(t_own_threads)
{
    t_own_threads = this;
}

WaitInterruption::OwnThreads::~OwnThreads()
{
    t_own_threads = m_outer;
}

void WaitInterruption::ownThreadsEnd()
{
    for (OwnThreads* own = t_own_threads; own != nullptr; own = own->m_outer) {
        const std::function<void()> end = std::move(own->m_end);
        own->m_end = nullptr;
        if (end) {
            end();
        }
    }
}

WaitInterruption::Scope::Scope(check_t check) : m_check(std::move(check)), m_outer(t_check)
{
    t_check = &m_check;
}

WaitInterruption::Scope::~Scope()
{
    t_check = m_outer;
}

bool WaitInterruption::installed()
{
    return t_check != nullptr;
}

void WaitInterruption::check()
{
    if (t_check != nullptr) {
        (*t_check)();
    }
}

WaitInterruption::Clock::time_point WaitInterruption::sliceEnd(Clock::time_point deadline)
{
    if (t_check == nullptr) {
        return deadline;
    }
    const Clock::time_point now = Clock::now();
    return deadline - now > kSlice ? now + kSlice : deadline;
}

}  // namespace KZ
