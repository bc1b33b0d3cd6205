// Test library kz_slow_resolver, preloaded (LD_PRELOAD) into a test's process:
// a name look-up that nothing can cut short, without any network. The
// getaddrinfo of a name that begins with KZ_SLOW_RESOLVE_PREFIX takes
// KZ_SLOW_RESOLVE_S seconds (signals do not shorten it) and then finds
// nothing; every other name goes to the C library's own getaddrinfo.

#include <dlfcn.h>
#include <netdb.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using getaddrinfo_t = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

bool slowName(const char* node)
{
    const char* const prefix = std::getenv("KZ_SLOW_RESOLVE_PREFIX");
    return node != nullptr && prefix != nullptr && *prefix != '\0' && std::strncmp(node, prefix, std::strlen(prefix)) == 0;
}

void slowLookUp()
{
    const char* const seconds_text = std::getenv("KZ_SLOW_RESOLVE_S");
    const long seconds = seconds_text != nullptr ? std::strtol(seconds_text, nullptr, 10) : 0;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const addrinfo* hints, addrinfo** result)
{
    if (slowName(node)) {
        slowLookUp();
        return EAI_NONAME;
    }
    static const auto next = reinterpret_cast<getaddrinfo_t>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(node, service, hints, result);
}
