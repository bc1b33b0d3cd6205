#include "Core/kz_read_stop.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/tcp.h>

#include <cstddef>

namespace KZ {

void ReadStop::markFrom(int fd) noexcept
{
    // The kernel's count of the bytes received in order on the connection
    // (Linux 4.1 on): taken at one instant, whatever the reader does.
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
        markReceived(info.tcpi_bytes_received);
        return;
    }
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) {
        unread = 0;  // a broken connection has nothing more to give
    }
    markUnread(static_cast<uint64_t>(unread));
}

}  // namespace KZ
