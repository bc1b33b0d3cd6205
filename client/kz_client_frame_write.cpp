#include "client/kz_client_frame_write.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "Utilities/kz_wait_interruption.h"
#include "server/kz_socket_detail.h"

namespace KZ {

namespace {

[[noreturn]] void systemErrorRaise(int error)
{
    main_protocol::detail::socketError(asio::error_code(error, asio::system_category()));
}

using Clock = std::chrono::steady_clock;

// Waits until the socket takes bytes again (or reports an error, which the
// next send then raises); false once the deadline passed first. The calling
// thread's interruption check runs between slices of the wait.
bool writableWait(int descriptor, bool bounded, Clock::time_point deadline)
{
    pollfd writable{descriptor, POLLOUT, 0};
    for (;;) {
        int wait_ms = -1;
        if (bounded) {
            const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            wait_ms = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
        }
        if (WaitInterruption::installed()) {
            const int slice_ms = static_cast<int>(WaitInterruption::kSlice.count());
            wait_ms = wait_ms < 0 ? slice_ms : std::min(wait_ms, slice_ms);
        }
        const int ready = ::poll(&writable, 1, wait_ms);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            systemErrorRaise(errno);
        }
        if (ready == 0) {
            WaitInterruption::check();
        }
    }
}

}  // namespace

bool frameWrite(asio::ip::tcp::socket& socket, const std::vector<std::vector<char>>& inputs,
                const std::function<void()>& before_wait, std::chrono::milliseconds limit)
{
    const bool bounded = limit.count() != 0;
    // The limit runs from the last progress: a peer that keeps taking bytes,
    // however slowly, is not one that stopped.
    Clock::time_point deadline = bounded ? Clock::now() + limit : Clock::time_point::max();
    std::vector<main_protocol::detail::Header> headers;
    headers.reserve(inputs.size());
    for (const std::vector<char>& input : inputs) {
        headers.push_back(main_protocol::detail::headerMake(input.size()));
    }
    std::vector<iovec> parts;
    parts.reserve(2 * inputs.size());
    for (size_t index = 0; index < inputs.size(); ++index) {
        parts.push_back(iovec{headers[index].data(), headers[index].size()});
        if (!inputs[index].empty()) {
            parts.push_back(iovec{const_cast<char*>(inputs[index].data()), inputs[index].size()});
        }
    }
    const int descriptor = socket.native_handle();
    bool waited = false;
    size_t first = 0;  // the first part not yet sent completely
    while (first < parts.size()) {
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = std::min<size_t>(parts.size() - first, IOV_MAX);
        // Non-blocking for this call only: the socket's own mode is shared
        // with the thread that reads from it.
        const ssize_t sent = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            if (bounded && sent > 0) {
                deadline = Clock::now() + limit;
            }
            main_protocol::detail::partsAdvance(parts.data(), parts.size(), first, static_cast<size_t>(sent));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            systemErrorRaise(errno);
        }
        if (!waited && before_wait) {
            before_wait();
        }
        waited = true;
        if (!writableWait(descriptor, bounded, deadline)) {
            return false;
        }
    }
    return true;
}

}  // namespace KZ
