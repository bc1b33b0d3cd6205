#include "Core/kz_read_stop.h"

#include <sys/ioctl.h>

namespace KZ {

void ReadStop::markFrom(int fd) noexcept
{
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0 || pending < 0) {
        pending = 0;  // a broken connection has nothing more to give
    }
    mark(static_cast<uint64_t>(pending));
}

}  // namespace KZ
