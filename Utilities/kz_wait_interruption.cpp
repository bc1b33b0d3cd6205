#include "Utilities/kz_wait_interruption.h"

#include <utility>

namespace KZ {

namespace {

thread_local const WaitInterruption::check_t* t_check = nullptr;

}  // namespace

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
