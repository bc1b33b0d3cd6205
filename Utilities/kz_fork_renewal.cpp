#include "Utilities/kz_fork_renewal.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

namespace KZ {

// The renewals of the process (of the module: each plug-in has its own).
// Its lock is held across a fork, so that the child finds the list whole and
// no renewal is destroyed while it is copied; a renewal is added without it,
// by one atomic step, so that a static object that registers one as it is
// made never waits for a fork: a child would inherit that object's
// initialisation as under way, by a thread it does not have, and wait for it
// for good at its first use.
//
// Constant-initialised and trivially destroyed: no fork or registration finds
// it unmade or gone, not even during static destruction, and it owns no
// memory that a module's unload could leave behind.
class ForkRenewalList {
public:
    // The newest renewal comes first.
    void add(ForkRenewal& renewal)
    {
        ForkRenewal* first = m_first.load(std::memory_order_relaxed);
        do {
            renewal.m_next = first;
        } while (!m_first.compare_exchange_weak(first, &renewal, std::memory_order_release,
                                                std::memory_order_relaxed));
    }

    // Under the lock: only additions, at the front, run beside it.
    void remove(ForkRenewal& renewal)
    {
        ForkRenewal* first = &renewal;
        if (m_first.compare_exchange_strong(first, renewal.m_next, std::memory_order_acq_rel)) {
            return;
        }
        for (ForkRenewal* each = first; each != nullptr; each = each->m_next) {
            if (each->m_next == &renewal) {
                each->m_next = renewal.m_next;
                return;
            }
        }
    }

    // Under the lock, newest first.
    void prepareAll() const
    {
        for (const ForkRenewal* each = m_first.load(std::memory_order_acquire); each != nullptr;
             each = each->m_next) {
            each->prepare();
        }
    }

    // In the order registered.
    void renewAll() const { renewFrom(m_first.load(std::memory_order_acquire)); }

    std::mutex mutex;

private:
    static void renewFrom(const ForkRenewal* renewal)
    {
        if (renewal != nullptr) {
            renewFrom(renewal->m_next);
            renewal->renew();
        }
    }

    std::atomic<ForkRenewal*> m_first{nullptr};
};

namespace {

static_assert(std::is_trivially_destructible<ForkRenewalList>::value,
              "the renewal list must outlast every static object that registers");

ForkRenewalList g_renewals;

void forkPrepare()
{
    g_renewals.mutex.lock();
    g_renewals.prepareAll();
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

ForkRenewal::ForkRenewal(std::function<void()> renew) : ForkRenewal(nullptr, std::move(renew)) {}

ForkRenewal::ForkRenewal(std::function<void()> prepare, std::function<void()> renew)
    : m_prepare(std::move(prepare)), m_renew(std::move(renew))
{
    forkHandlersInstall();
    g_renewals.add(*this);
}

ForkRenewal::~ForkRenewal()
{
    const std::lock_guard<std::mutex> lock(g_renewals.mutex);
    g_renewals.remove(*this);
}

}  // namespace KZ
