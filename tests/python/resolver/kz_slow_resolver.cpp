// Test library kz_slow_resolver, preloaded (LD_PRELOAD) into a test's process:
// a name look-up that nothing can cut short, without any network. The
// getaddrinfo of a name that begins with KZ_SLOW_RESOLVE_PREFIX takes
// KZ_SLOW_RESOLVE_S seconds (signals do not shorten it), or with
// KZ_SLOW_RESOLVE_UNTIL_EXIT=1 ends sooner, as the process's exit begins (at
// the C library's exit handlers, which run before the static objects of the
// libraries loaded earlier are destroyed). It then finds nothing, or with
// KZ_SLOW_RESOLVE_ANSWER the address given there. Every other name goes to
// the C library's own getaddrinfo.

#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using getaddrinfo_t = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_exit_begun_changed;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
bool g_exit_begun = false;

bool slowName(const char* node)
{
    const char* const prefix = std::getenv("KZ_SLOW_RESOLVE_PREFIX");
    return node != nullptr && prefix != nullptr && *prefix != '\0' && std::strncmp(node, prefix, std::strlen(prefix)) == 0;
}

void exitBegins()
{
    pthread_mutex_lock(&g_mutex);
    g_exit_begun = true;
    pthread_cond_broadcast(&g_exit_begun_changed);
    pthread_mutex_unlock(&g_mutex);
}

void untilExitPrepare()
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&g_exit_begun_changed, &attributes);
    pthread_condattr_destroy(&attributes);
    std::atexit(&exitBegins);  // registered now, so it runs before what registered earlier
}

bool untilExit()
{
    const char* const text = std::getenv("KZ_SLOW_RESOLVE_UNTIL_EXIT");
    return text != nullptr && std::strcmp(text, "1") == 0;
}

void slowLookUp()
{
    const char* const seconds_text = std::getenv("KZ_SLOW_RESOLVE_S");
    const long seconds = seconds_text != nullptr ? std::strtol(seconds_text, nullptr, 10) : 0;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    if (untilExit()) {
        pthread_once(&g_once, &untilExitPrepare);
        pthread_mutex_lock(&g_mutex);
        while (!g_exit_begun && pthread_cond_timedwait(&g_exit_begun_changed, &g_mutex, &until) != ETIMEDOUT) {
        }
        pthread_mutex_unlock(&g_mutex);
        return;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const addrinfo* hints, addrinfo** result)
{
    static const auto next = reinterpret_cast<getaddrinfo_t>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (slowName(node)) {
        slowLookUp();
        const char* const answer = std::getenv("KZ_SLOW_RESOLVE_ANSWER");
        if (answer == nullptr || *answer == '\0') {
            return EAI_NONAME;
        }
        return next(answer, service, hints, result);
    }
    return next(node, service, hints, result);
}
