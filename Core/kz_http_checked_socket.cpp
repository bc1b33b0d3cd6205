#include "Core/kz_http_checked_socket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "Core/kz_module_registrations.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

// How long a refused connection is read from, and its bytes dropped, before
// the library closes it (as a connection refused for the limit is).
constexpr std::chrono::seconds kRefusedLinger(2);
// How often a request's clock looks at a read that waits for room.
constexpr std::chrono::milliseconds kRoomLookSlice(100);
// How often a write that waits for its client looks at its progress.
constexpr std::chrono::milliseconds kWriteLookSlice(500);

}  // namespace

HttpCheckedSocket::HttpCheckedSocket(asio::ip::tcp::socket&& socket, std::shared_ptr<ServerMemoryBudget> budget,
                                     std::shared_ptr<const ServerMemoryBudget::Peer> peer,
                                     const HttpRequestCheck::Limits& limits, std::chrono::milliseconds request_limit,
                                     std::chrono::milliseconds write_limit)
    : HttpBudgetedSocket(std::move(socket), std::move(budget), std::move(peer)),
      m_state(std::make_shared<State>(limits, request_limit))
{
    m_state->write_limit = write_limit;
    m_state->owner = this;
}

HttpCheckedSocket::HttpCheckedSocket(HttpCheckedSocket&& other) noexcept
    : HttpBudgetedSocket(std::move(other)), m_state(std::move(other.m_state))
{
    if (m_state) {
        m_state->owner = this;
    }
}

HttpCheckedSocket& HttpCheckedSocket::operator=(HttpCheckedSocket&& other) noexcept
{
    HttpBudgetedSocket::operator=(std::move(other));
    m_state = std::move(other.m_state);
    if (m_state) {
        m_state->owner = this;
    }
    return *this;
}

void HttpCheckedSocket::writeBegun(const asio::any_io_executor& executor)
{
    if (m_state->write_limit.count() <= 0) {
        return;
    }
    m_state->writing = true;
    m_state->write_progress = std::chrono::steady_clock::now();
    m_state->take_watch.reset(plain().native_handle());
    if (!m_state->write_timer) {
        m_state->write_timer = std::make_unique<asio::steady_timer>(executor);
    }
    writeWatch(executor);
}

void HttpCheckedSocket::writeEnded(size_t count)
{
    m_state->writing = false;
    if (count > 0) {
        m_state->write_progress = std::chrono::steady_clock::now();
    }
    if (m_state->write_timer) {
        m_state->write_timer->cancel();  // the next write watches again
    }
}

void HttpCheckedSocket::writeWatch(const asio::any_io_executor& executor)
{
    m_state->write_timer->expires_after(kWriteLookSlice);
    m_state->write_timer->async_wait(asio::bind_executor(
        executor, [weak = std::weak_ptr<State>(m_state), executor](const asio::error_code& ec) {
            const auto state = weak.lock();
            if (!ec && state && state->writing) {
                state->owner->writeLook(executor);
            }
        }));
}

void HttpCheckedSocket::writeLook(const asio::any_io_executor& executor)
{
    const auto now = std::chrono::steady_clock::now();
    if (m_state->take_watch.taken(plain().native_handle())) {
        // The client took some of what the kernel held (also where the
        // server has refilled it since), or all of it.
        m_state->write_progress = now;
    }
    if (now - m_state->write_progress < m_state->write_limit) {
        writeWatch(executor);
        return;
    }
    // The client has taken nothing for the limit: the write fails, and the
    // library closes the connection.
    asio::error_code ignored;
    plain().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void HttpCheckedSocket::requestClockStart(const asio::any_io_executor& executor)
{
    if (m_state->request_awaited || m_state->refusing || m_state->check.passingThrough() ||
        m_state->request_limit.count() <= 0) {
        return;
    }
    m_state->request_awaited = true;
    m_state->request_deadline = ServerRequestDeadline(std::chrono::steady_clock::now() + m_state->request_limit);
    if (!m_state->request_timer) {
        m_state->request_timer = std::make_unique<asio::steady_timer>(executor);
    }
    requestClockArm(executor);
}

void HttpCheckedSocket::requestClockStop()
{
    m_state->request_awaited = false;
    m_state->request_deadline = ServerRequestDeadline();
    if (m_state->request_timer) {
        m_state->request_timer->cancel();
    }
}

void HttpCheckedSocket::requestClockArm(const asio::any_io_executor& executor, bool look_soon)
{
    if (!m_state->request_awaited) {
        return;
    }
    const ServerRequestDeadline& deadline = m_state->request_deadline;
    m_state->request_timer->expires_at(deadline.waiting() || look_soon
                                           ? std::chrono::steady_clock::now() + kRoomLookSlice
                                           : deadline.due());
    m_state->request_timer->async_wait(asio::bind_executor(
        executor, [weak = std::weak_ptr<State>(m_state), executor](const asio::error_code& ec) {
            const auto state = weak.lock();
            if (!ec && state) {
                state->owner->requestClockExpired(executor);
            }
        }));
}

void HttpCheckedSocket::requestClockExpired(const asio::any_io_executor& executor)
{
    if (!m_state || !m_state->request_awaited) {
        return;
    }
    ServerRequestDeadline& deadline = m_state->request_deadline;
    if (deadline.waiting()) {
        deadline.waitLook(readWaitCounts());
    }
    if (!deadline.passed()) {
        requestClockArm(executor);
        return;
    }
    if (!deadline.waiting() && requestBytesUnread(plain().native_handle())) {
        // The client's bytes wait for the server, which is behind: that
        // time is the server's. Its read takes them; look again then. (A
        // read that waits for room leaves them unread on purpose: the wait
        // counts as waitCounts says.)
        requestClockArm(executor, true);
        return;
    }
    m_state->request_awaited = false;
    // A read that waits for room is answered (503) by its end; else the
    // connection ends as at the end of the client's data, and the library
    // closes it.
    m_state->room_timed_out = true;
    if (abortWaitingRead()) {
        m_state->refusing = true;
        return;
    }
    m_state->room_timed_out = false;
    asio::error_code ignored;
    plain().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void HttpCheckedSocket::readChecked(asio::mutable_buffer buffer, ReadDone done, const asio::any_io_executor& executor)
{
    // The library waits for a request: its time runs from now.
    requestClockStart(executor);
    if (!m_state->waiting.empty()) {
        // The next request has arrived already (pipelined): no read.
        const size_t size = std::min(m_state->waiting.size(), buffer.size());
        std::memcpy(buffer.data(), m_state->waiting.data(), size);
        m_state->waiting.erase(0, size);
        handOver(buffer, size, std::move(done), executor, true);
        return;
    }
    // A read within a body takes no more than the body, and none takes the
    // request past what it may hold.
    const size_t limit = readLimit(buffer.size());
    if (limit == 0) {
        // The library reads on: more of the request is to come, and it holds
        // what it may already. Room for more could never come: it is refused
        // now, as one whose length says so is at its head.
        const uint64_t most = heldMost();
        refuse(m_state->check.refuse(m_state->check.headPassed() ? 413 : 431,
                                     "the request holds " + std::to_string(held()) +
                                         " bytes of the memory budget while it is read, with more of it to come, "
                                         "and may hold at most " +
                                         std::to_string(most) +
                                         " (what one peer may hold beside what its streams keep, "
                                         "KZ_SERVER_MAX_HELD_BYTES_PER_PEER)"),
               buffer, std::move(done), executor);
        return;
    }
    HttpBudgetedSocket::async_read_some(
        asio::buffer(buffer, limit), asio::bind_executor(executor, [this, buffer, done = std::move(done), executor](
                                                          const asio::error_code& ec, size_t count) mutable {
            if (m_state->request_deadline.waiting()) {
                // The wait for room is over.
                m_state->request_deadline.waitEnd();
                requestClockArm(executor);
            }
            if (ec == asio::error::operation_aborted && m_state->room_timed_out) {
                // The request time limit ended the wait for room: the
                // request is answered before the connection ends.
                refuse(m_state->check.refuse(503, "no room came for the request in the memory budget within the "
                                                  "request time limit (KZ_SERVER_REQUEST_TIMEOUT_S): this peer's "
                                                  "own requests, frames and results fill its share "
                                                  "(KZ_SERVER_MAX_HELD_BYTES_PER_PEER), or what holds the budget "
                                                  "(KZ_SERVER_MAX_HELD_BYTES) waits too; try again later"),
                       buffer, std::move(done), executor);
                return;
            }
            if (ec) {
                done(ec, count);
                return;
            }
            handOver(buffer, count, std::move(done), executor, false);
        }));
    if (readWaitsForRoom()) {
        // The request's time stands while the wait is not its peer's own;
        // a due time that came while the server had left the client's bytes
        // unread was the server's (the wait leaves them unread on purpose,
        // so this is the last look that can tell).
        m_state->request_deadline.waitBegin(readWaitCounts(), requestBytesUnread(plain().native_handle()));
        requestClockArm(executor);
    }
}

void HttpCheckedSocket::handOver(asio::mutable_buffer buffer, size_t size, ReadDone done,
                                 const asio::any_io_executor& executor, bool posted)
{
    char* const data = static_cast<char*>(buffer.data());
    // What the request may hold as the budget is now (its peer's streams
    // keep more or less as they open and end).
    m_state->check.heldLimitSet(heldMost());
    HttpRequestCheck::Verdict verdict = m_state->check.inspect(data, size);
    if (verdict.refused) {
        refuse(std::move(verdict), buffer, std::move(done), executor);
        return;
    }
    if (verdict.more) {
        // The check took the bytes and needs more before any can go on.
        readChecked(buffer, std::move(done), executor);
        return;
    }
    const size_t passed = verdict.passed;
    if (verdict.whole) {
        requestClockStop();  // the library handles it now; the next read starts the clock again
    }
    // The room of a body of known length is taken, whole, by the next read.
    bodyAnnounce(verdict.body_to_come);
    // What follows the request goes back in front of what waits.
    m_state->waiting.insert(0, data + passed, size - passed);
    if (!verdict.answer.empty()) {
        auto interim = std::make_shared<std::string>(std::move(verdict.answer));
        asio::async_write(plain(), asio::buffer(*interim),
                          asio::bind_executor(executor, [interim, done = std::move(done), passed](
                                                            const asio::error_code& ec, size_t) {
                              done(ec, ec ? 0 : passed);
                          }));
    } else if (posted) {
        asio::post(executor, [done = std::move(done), passed] { done(asio::error_code(), passed); });
    } else {
        done(asio::error_code(), passed);
    }
}

void HttpCheckedSocket::refuse(HttpRequestCheck::Verdict verdict, asio::mutable_buffer scratch, ReadDone done,
                               const asio::any_io_executor& executor)
{
    asio::error_code unknown;
    const auto peer = remote_endpoint(unknown);
    KZ_TRACE_POINT_PRINTF(CoreTaskServerHttp, KZTrace::lvlBasic, "CoreTaskServerHttp::refused",
                          "%d to %s: %s", verdict.status, unknown ? "?" : peer.address().to_string().c_str(),
                          verdict.reason.c_str());
    m_state->waiting.clear();
    m_state->refusing = true;
    requestClockStop();
    // The answer, and the drain after it, end within the linger whatever the
    // client does: one that reads nothing holds no connection open for long.
    // The library's handler keeps the connection, and so this socket, until
    // the wait has ended too.
    m_state->linger = std::make_unique<asio::steady_timer>(executor, kRefusedLinger);
    m_state->linger->async_wait(asio::bind_executor(executor, [this, keep = done](const asio::error_code& ec) {
        if (!ec) {
            asio::error_code ignored;
            plain().cancel(ignored);  // ends the answer's write or the drain
        }
    }));
    auto answer = std::make_shared<std::string>(std::move(verdict.answer));
    asio::async_write(plain(), asio::buffer(*answer),
                      asio::bind_executor(executor, [this, answer, scratch, done = std::move(done), executor](
                                                        const asio::error_code& ec, size_t) mutable {
                          if (ec) {
                              m_state->linger->cancel();
                              m_state->refusing = false;
                              done(asio::error::eof, 0);  // the library closes the connection
                              return;
                          }
                          asio::error_code ignored;
                          plain().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                          drain(scratch, std::move(done), executor);
                      }));
}

void HttpCheckedSocket::drain(asio::mutable_buffer scratch, ReadDone done, const asio::any_io_executor& executor)
{
    plain().async_read_some(
        scratch, asio::bind_executor(executor, [this, scratch, done = std::move(done), executor](
                                                   const asio::error_code& ec, size_t) mutable {
            if (!ec) {
                drain(scratch, std::move(done), executor);
                return;
            }
            // The client has gone or the linger is over: the connection ends
            // now, as at the end of the client's data (the library closes it).
            m_state->linger->cancel();
            m_state->refusing = false;
            done(asio::error::eof, 0);
        }));
}

std::string HttpCheckedSocket::receivedTake()
{
    return m_state ? std::exchange(m_state->waiting, std::string()) : std::string();
}

bool HttpCheckedSocket::closeHeldBack()
{
    if (!m_state) {
        return false;  // moved from
    }
    if (m_state->refusing) {
        return true;  // the refusal ends the connection once its linger is over
    }
    m_state->room_timed_out = true;
    if (abortWaitingRead()) {
        m_state->refusing = true;  // the aborted read answers
        return true;
    }
    m_state->room_timed_out = false;
    return false;
}

void HttpCheckedSocket::shutdown(asio::socket_base::shutdown_type what, asio::error_code& ec)
{
    // Both come before the library's close: the answer still goes out.
    if (m_state && (m_state->refusing || readWaitsForRoom())) {
        ec = asio::error_code();
        return;
    }
    plain().shutdown(what, ec);
}

void HttpCheckedSocket::close()
{
    if (!closeHeldBack()) {
        HttpBudgetedSocket::close();
    }
}

void HttpCheckedSocket::close(asio::error_code& ec)
{
    ec = asio::error_code();
    if (!closeHeldBack()) {
        HttpBudgetedSocket::close(ec);
    }
}

}  // namespace KZ
