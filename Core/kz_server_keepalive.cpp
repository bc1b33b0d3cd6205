#include "Core/kz_server_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace KZ {

bool keepAliveEnable(int fd, const ServerSettings::KeepAlive& timing)
{
    const int on = 1;
    const auto set = [fd](int level, int option, int value) {
        return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
    };
    // The timings first: probing starts with them, never with the system's
    // defaults (two hours before the first probe).
    const bool timed = set(IPPROTO_TCP, TCP_KEEPIDLE, timing.idle_s) &&
                       set(IPPROTO_TCP, TCP_KEEPINTVL, timing.interval_s) &&
                       set(IPPROTO_TCP, TCP_KEEPCNT, timing.probes);
    return set(SOL_SOCKET, SO_KEEPALIVE, on) && timed;
}

}  // namespace KZ
