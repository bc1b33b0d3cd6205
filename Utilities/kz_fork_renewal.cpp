#include "Utilities/kz_fork_renewal.h"

#include <pthread.h>

#include <algorithm>
#include <utility>
#include <mutex>
#include <vector>

namespace KZ {

namespace {

// The renewals of the process. Its lock is held across a fork, so that the
// child finds the list whole; nothing else is taken inside it.
struct Renewals {
    std::mutex mutex;
    std::vector<const ForkRenewal*> list;
};

Renewals& renewals()
{
    // Never destroyed: never-destroyed state registers too, and a fork may
    // come during static destruction.
    static Renewals* const registry = new Renewals();
    return *registry;
}

void forkPrepare()
{
    renewals().mutex.lock();
}

void forkParent()
{
    renewals().mutex.unlock();
}

void forkChild()
{
    Renewals& all = renewals();
    for (const ForkRenewal* each : all.list) {
        each->renew();
    }
    all.mutex.unlock();
}

// Installed once the registry exists, so that the handlers always find it.
void forkHandlersInstall()
{
    static std::once_flag installed;
    std::call_once(installed, [] { ::pthread_atfork(&forkPrepare, &forkParent, &forkChild); });
}

}  // namespace

ForkRenewal::ForkRenewal(std::function<void()> renew) : m_renew(std::move(renew))
{
    Renewals& all = renewals();
    forkHandlersInstall();
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.list.push_back(this);
}

ForkRenewal::~ForkRenewal()
{
    Renewals& all = renewals();
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.list.erase(std::find(all.list.begin(), all.list.end(), this));
}

}  // namespace KZ
