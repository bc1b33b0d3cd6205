#include "Utilities/kz_fork_renewal.h"

#include <pthread.h>

#include <mutex>
#include <type_traits>
#include <utility>

namespace KZ {

// The renewals of the process (of the module: each plug-in has its own), in
// the order they were registered. Its lock is held across a fork, so that the
// child finds the list whole; nothing else is taken inside it.
//
// Constant-initialised and trivially destroyed: no fork or registration finds
// it unmade or gone, not even during static destruction, and it owns no
// memory that a module's unload could leave behind.
class ForkRenewalList {
public:
    void add(ForkRenewal& renewal)
    {
        ForkRenewal** end = &m_first;
        while (*end != nullptr) {
            end = &(*end)->m_next;
        }
        *end = &renewal;
    }

    void remove(const ForkRenewal& renewal)
    {
        for (ForkRenewal** link = &m_first; *link != nullptr; link = &(*link)->m_next) {
            if (*link == &renewal) {
                *link = renewal.m_next;
                return;
            }
        }
    }

    void renewAll() const
    {
        for (const ForkRenewal* each = m_first; each != nullptr; each = each->m_next) {
            each->renew();
        }
    }

    std::mutex mutex;

private:
    ForkRenewal* m_first = nullptr;
};

namespace {

static_assert(std::is_trivially_destructible<ForkRenewalList>::value,
              "the renewal list must outlast every static object that registers");

ForkRenewalList g_renewals;

void forkPrepare()
{
    g_renewals.mutex.lock();
}

void forkParent()
{
    g_renewals.mutex.unlock();
}

void forkChild()
{
    g_renewals.renewAll();
    g_renewals.mutex.unlock();
}

// Installed with the first renewal, so that processes without one have no handlers.
void forkHandlersInstall()
{
    static std::once_flag installed;
    std::call_once(installed, [] { ::pthread_atfork(&forkPrepare, &forkParent, &forkChild); });
}

}  // namespace

ForkRenewal::ForkRenewal(std::function<void()> renew) : m_renew(std::move(renew))
{
    forkHandlersInstall();
    const std::lock_guard<std::mutex> lock(g_renewals.mutex);
    g_renewals.add(*this);
}

ForkRenewal::~ForkRenewal()
{
    const std::lock_guard<std::mutex> lock(g_renewals.mutex);
    g_renewals.remove(*this);
}

}  // namespace KZ
