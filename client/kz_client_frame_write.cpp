#include "client/kz_client_frame_write.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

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

namespace {

// How a write of message parts ended.
enum class PartsOutcome { Written, TimedOut, Failed };

// Writes parts (advanced in place) as far as the peer takes them; see
// frameWrite for the limit and before_wait. A socket error sets *error and
// returns Failed.
PartsOutcome partsWrite(int descriptor, std::vector<iovec>& parts, const std::function<void()>& before_wait,
                        std::chrono::milliseconds limit, int* error)
{
    const bool bounded = limit.count() != 0;
    // The limit runs from the last progress: a peer that keeps taking bytes,
    // however slowly, is not one that stopped.
    Clock::time_point deadline = bounded ? Clock::now() + limit : Clock::time_point::max();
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
            *error = errno;
            return PartsOutcome::Failed;
        }
        if (!waited && before_wait) {
            before_wait();
        }
        waited = true;
        if (!writableWait(descriptor, bounded, deadline)) {
            return PartsOutcome::TimedOut;
        }
    }
    return PartsOutcome::Written;
}

}  // namespace

bool frameWrite(asio::ip::tcp::socket& socket, const std::vector<std::vector<char>>& inputs,
                const std::function<void()>& before_wait, std::chrono::milliseconds limit)
{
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
    int error = 0;
    switch (partsWrite(socket.native_handle(), parts, before_wait, limit, &error)) {
    case PartsOutcome::Written:
        return true;
    case PartsOutcome::TimedOut:
        return false;
    case PartsOutcome::Failed:
        break;
    }
    systemErrorRaise(error);
}

RequestWrite requestWrite(asio::ip::tcp::socket& socket, const std::string& text, std::chrono::milliseconds limit)
{
    main_protocol::detail::Header header = main_protocol::detail::headerMake(text.size());
    std::vector<iovec> parts{iovec{header.data(), header.size()}};
    if (!text.empty()) {
        parts.push_back(iovec{const_cast<char*>(text.data()), text.size()});
    }
    int error = 0;
    switch (partsWrite(socket.native_handle(), parts, std::function<void()>(), limit, &error)) {
    case PartsOutcome::Written:
        return RequestWrite{RequestWrite::Written, 0};
    case PartsOutcome::TimedOut:
        return RequestWrite{RequestWrite::TimedOut, 0};
    case PartsOutcome::Failed:
        break;
    }
    return RequestWrite{RequestWrite::Failed, error};
}

}  // namespace KZ
