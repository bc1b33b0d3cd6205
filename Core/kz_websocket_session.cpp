#include "Core/kz_websocket_session.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "Core/kz_server_item_cost.h"
#include "Core/kz_server_request_room.h"

namespace KZ {

namespace {

constexpr unsigned kOpContinuation = 0x0;
constexpr unsigned kOpText = 0x1;
constexpr unsigned kOpBinary = 0x2;
constexpr unsigned kOpClose = 0x8;
constexpr unsigned kOpPing = 0x9;
constexpr unsigned kOpPong = 0xA;

// A payload is read in pieces of at most this size, so a header that
// announces more than arrives costs no memory.
constexpr uint64_t kReadChunk = 64 * 1024;
// The idle buffers a session keeps for its next messages and results (the
// stream sets it to its frames in flight once configured).
constexpr size_t kSpareBuffers = 2;
// Reading pauses while more than this waits to be written (at its cost,
// serverItemCost), and resumes below the low mark.
constexpr uint64_t kHighMark = 16u * 1024 * 1024;
constexpr uint64_t kLowMark = 4u * 1024 * 1024;

std::string frameHeader(unsigned opcode, size_t length)
{
    std::string header(1, static_cast<char>(0x80 | opcode));
    if (length < 126) {
        header += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        header += static_cast<char>(126);
        header += static_cast<char>(length >> 8);
        header += static_cast<char>(length & 0xFF);
    } else {
        header += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            header += static_cast<char>((static_cast<uint64_t>(length) >> shift) & 0xFF);
        }
    }
    return header;
}

std::string closePayload(uint16_t code)
{
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

uint16_t closeCode(const std::string& payload)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                 static_cast<unsigned char>(payload[1]));
}

// Codes a close frame may carry (RFC 6455 7.4): those defined for use in a
// close frame, and the ranges for libraries and applications. 1005, 1006
// and 1015 only stand for a missing code or a failed connection and are
// never sent; codes below 1000 and undefined ones are protocol errors.
bool closeCodeReceivable(uint16_t code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The reason a stream whose frame stopped arriving is closed with.
constexpr const char* kOverdueReason = "a frame did not arrive whole within the request time-out";
// How often the first message's deadline looks at its wait for room.
constexpr std::chrono::milliseconds kRoomLookSlice(100);
// How often a write that waits for its client looks whether the client took
// bytes from the kernel's buffer meanwhile.
constexpr std::chrono::milliseconds kKernelQueueLook(500);
// A close frame's reason has room for 123 bytes.
// Within the 123 bytes a close frame's reason may take.
constexpr const char* kTextTooLargeReason =
    "a text message past what its peer may hold beside what its streams keep (KZ_SERVER_MAX_HELD_BYTES_PER_PEER)";

// Unmasks count payload bytes from from into to (the same place allowed),
// offset being the position of the first in its frame's payload: eight bytes
// at a time with the key repeated, which costs about what copying them does.
void unmask(unsigned char* to, const unsigned char* from, size_t count, const std::array<unsigned char, 4>& mask,
            uint64_t offset)
{
    std::array<unsigned char, 8> rotated{};
    for (size_t i = 0; i < rotated.size(); ++i) {
        rotated[i] = mask[(offset + i) % 4];
    }
    uint64_t key = 0;
    std::memcpy(&key, rotated.data(), sizeof key);
    size_t done = 0;
    for (; done + sizeof key <= count; done += sizeof key) {
        uint64_t word = 0;
        std::memcpy(&word, from + done, sizeof word);
        word ^= key;
        std::memcpy(to + done, &word, sizeof word);
    }
    for (; done < count; ++done) {
        to[done] = static_cast<unsigned char>(from[done] ^ rotated[done % 8]);
    }
}

// What the session takes from the budget counts in its peer's share too.
const ServerMemoryBudget::Peer* budgetPeerOf(const WebSocketSession::Limits& limits)
{
    return limits.account ? limits.account->budgetPeer().get() : nullptr;
}

}  // namespace

WebSocketSession::WebSocketSession(asio::ip::tcp::socket socket, Limits limits, std::shared_ptr<void> slot,
                                   const std::string& received)
    : m_socket(std::move(socket)), m_strand(asio::make_strand(m_socket.get_executor())), m_limits(limits),
      m_slot(std::move(slot)), m_buffers(FrameBufferPool::create(m_limits.spares, kSpareBuffers)),
      m_deadline(m_socket.get_executor()), m_write_timer(m_socket.get_executor()), m_fd(m_socket.native_handle())
{
    // Read with the request, they come first: the buffer takes them all.
    if (received.size() > m_in.size()) {
        m_in.resize(received.size());
    }
    std::copy(received.begin(), received.end(), m_in.begin());
    m_in_end = received.size();
    asio::error_code ec;
    const auto endpoint = m_socket.remote_endpoint(ec);
    if (!ec) {
        m_peer_address = endpoint.address().to_string();
    }
}

WebSocketSession::~WebSocketSession()
{
    // Buffers still lent out are released when they come back.
    m_buffers->close();
}

void WebSocketSession::start(std::string handshake_answer, Handlers handlers, std::chrono::milliseconds deadline)
{
    m_ended = std::move(handlers.ended);
    m_handlers = std::move(handlers);
    queue(Outgoing{std::move(handshake_answer), std::string()}, OutgoingKind::Message);
    auto self = shared_from_this();
    if (m_limits.account) {
        // Its descriptor is closed only once nothing more is read, when no
        // frame's clock runs.
        m_limits.account->unreadWatchSet(m_fd);
        // The strand parses and hands messages on between reads, and waits
        // there for threads other streams share: only a pending read with
        // nothing left to parse waits on the client.
        m_limits.account->readsGate();
        m_limits.account->overdueActionSet([weak = std::weak_ptr<WebSocketSession>(self)](
                                               ServerPeerAccounts::Overdue reason) {
            if (const auto session = weak.lock()) {
                asio::post(session->m_strand, [session, reason] {
                    if (reason == ServerPeerAccounts::Overdue::Result) {
                        // A client that does not take its result held past
                        // its share, which another peer waits for, is given
                        // up as one that takes nothing for the write limit.
                        session->connectionDrop();
                    } else {
                        session->finish(true, closePayload(kClosePolicyViolation) + kOverdueReason);
                    }
                });
            }
        });
    }
    asio::post(m_strand, [self, deadline] {
        self->m_first_deadline_length = deadline;
        self->deadlineStartOnceAnswered();
        self->readPump();
    });
}

void WebSocketSession::deadlineStartOnceAnswered()
{
    if (m_first_deadline_length.count() <= 0 || m_deadline_cleared) {
        return;
    }
    {
        // The handshake answer is the first thing written: while any of it
        // waits, the client cannot have begun.
        std::lock_guard<std::mutex> lock(m_out_mutex);
        if (m_writing && !m_broken) {
            return;  // writeNext starts it once the answer is out
        }
    }
    m_first_deadline = ServerRequestDeadline(std::chrono::steady_clock::now() + m_first_deadline_length);
    m_first_deadline_length = std::chrono::milliseconds(0);
    deadlineArm();
}

void WebSocketSession::deadlineArm(bool look_soon)
{
    // While the first message waits for room, its wait is looked at every
    // slice; else the timer waits for the deadline itself.
    const auto now = std::chrono::steady_clock::now();
    m_deadline.expires_at(m_first_deadline.waiting() || look_soon ? now + kRoomLookSlice : m_first_deadline.due());
    m_deadline.async_wait(asio::bind_executor(m_strand, [self = shared_from_this()](const asio::error_code& ec) {
        if (!ec && !self->m_deadline_cleared) {
            self->deadlineExpired();
        }
    }));
}

void WebSocketSession::deadlineExpired()
{
    if (m_first_deadline.waiting()) {
        m_first_deadline.waitLook(m_limits.budget->waitCounts(m_budget_request));
    }
    if (!m_first_deadline.passed()) {
        m_deadline_last_look = false;
        deadlineArm();
        return;
    }
    // Time the client's bytes wait for the server is the server's: while
    // the kernel holds bytes not read yet, or reading pauses for the
    // server's sake, the connection is not ended, and a last look a slice
    // later lets reads that completed meanwhile be handled first.
    // (A message that waits for room leaves them unread on purpose: that
    // wait counts as waitCounts says.)
    const bool server_behind = !m_budget_waiting && (requestBytesUnread(m_fd) || m_read_waiting);
    if (server_behind || !m_deadline_last_look) {
        m_deadline_last_look = !server_behind;
        deadlineArm(true);
        return;
    }
    finish(true, closePayload(kClosePolicyViolation));
}

void WebSocketSession::send(std::string payload, bool binary)
{
    std::string header = frameHeader(binary ? kOpBinary : kOpText, payload.size());
    queue(Outgoing{std::move(header), std::move(payload)}, OutgoingKind::Message);
}

void WebSocketSession::send(std::shared_ptr<FrameBuffer> payload, bool binary)
{
    std::string header = frameHeader(binary ? kOpBinary : kOpText, payload->size());
    queue(Outgoing{std::move(header), std::string(), std::move(payload)}, OutgoingKind::Message);
}

const char* WebSocketSession::Outgoing::payloadData() const
{
    return (body ? reinterpret_cast<const char*>(body->data()) : payload.data()) + payload_from;
}

size_t WebSocketSession::Outgoing::payloadSize() const
{
    return (body ? body->size() : payload.size()) - payload_from;
}

void WebSocketSession::textDiscard()
{
    asio::post(m_strand, [self = shared_from_this()] { self->m_text_discard = true; });
}

void WebSocketSession::deadlineClear()
{
    // Dispatched: from the message handler (on the strand) it takes effect
    // at once, before a look at the deadline queued meanwhile.
    asio::dispatch(m_strand, [self = shared_from_this()] {
        self->m_deadline_cleared = true;
        self->m_deadline.cancel();
    });
}

void WebSocketSession::goAway()
{
    asio::post(m_strand, [self = shared_from_this()] { self->finish(true, closePayload(kCloseGoingAway)); });
}

void WebSocketSession::cutOff()
{
    asio::post(m_strand, [self = shared_from_this()] {
        {
            std::lock_guard<std::mutex> lock(self->m_out_mutex);
            if (!self->m_broken && !self->m_writing && !self->m_close_queued) {
                // Nothing is being written: the client can still tell a stop
                // from a failure, if the socket takes the close frame at once.
                const std::string payload = closePayload(kCloseGoingAway);
                self->sendNowLocked(Outgoing{frameHeader(kOpClose, payload.size()), payload});
            }
            self->breakLocked();
        }
        self->finish(false, std::string());
        self->endedNotify();
    });
}

void WebSocketSession::readHold()
{
    m_read_held = true;
}

void WebSocketSession::readRelease()
{
    asio::post(m_strand, [self = shared_from_this()] {
        self->m_read_held = false;
        self->readContinue();
    });
}

void WebSocketSession::heldUntilMoreMessages(uint64_t bytes)
{
    m_owner_holds = bytes;
}

// ---------------------------------------------------------------- reading

void WebSocketSession::readPump()
{
    while (!m_finished) {
        const size_t available = m_in_end - m_in_begin;
        if (!m_in_payload) {
            // A frame boundary: where reading may pause.
            if (m_read_held) {
                boundaryPause();  // readRelease resumes reading
                return;
            }
            // Without the write lock, which a result's send holds: only
            // writes on this strand lower the count, so it is never lower
            // here than it was.
            if (m_outgoing_bytes.load() > kHighMark) {
                boundaryPause();  // a finished write resumes reading
                return;
            }
            size_t needed = 2;
            if (available >= 2) {
                const unsigned length_code = m_in[m_in_begin + 1] & 0x7F;
                needed += (length_code == 126 ? 2 : length_code == 127 ? 8 : 0) +
                          ((m_in[m_in_begin + 1] & 0x80) != 0 ? 4 : 0);
            }
            if (available < needed) {
                if (available > 0 && m_limits.account) {
                    // A header that has begun to arrive is a frame that has:
                    // the rest of it is due within the request time-out.
                    m_limits.account->frameBegun();
                }
                bufferRead();
                return;
            }
            std::copy(m_in.begin() + m_in_begin, m_in.begin() + m_in_begin + needed, m_head.begin());
            m_in_begin += needed;
            headerParse(needed - 2);
            continue;
        }
        if (m_payload_remaining > 0) {
            const bool dropped = m_discarding && m_payload_target == &m_message;
            if (available == 0) {
                if (m_payload_remaining >= m_in.size() && !dropped) {
                    const size_t piece = directPiece();
                    if (!payloadCovered(piece)) {
                        readPause();  // budgetGranted resumes reading
                        return;
                    }
                    payloadRead(piece);
                } else {
                    bufferRead();
                }
                return;
            }
            const size_t take = static_cast<size_t>(std::min<uint64_t>(available, m_payload_remaining));
            if (!payloadCovered(take)) {
                readPause();  // budgetGranted resumes reading
                return;
            }
            m_payload_covered -= std::min<uint64_t>(m_payload_covered, take);
            if (!dropped) {
                const bool text = !m_payload_binary && m_payload_target == &m_message && !m_message_binary;
                const size_t at = text ? m_message.size() : 0;
                payloadAppend(&m_in[m_in_begin], take);
                if (text && !textArrived(m_message.data() + at, take)) {
                    return;
                }
            } else if (!maskedTextArrived(&m_in[m_in_begin], take)) {
                return;  // a dropped text is checked all the same
            }
            m_in_begin += take;
            m_payload_done += take;
            m_payload_remaining -= take;
        }
        if (m_payload_remaining == 0) {
            // A binary message may end with an empty frame: what its frame
            // costs while it runs is taken before it is handed on all the same.
            if (!payloadCovered(0)) {
                readPause();  // budgetGranted resumes reading
                return;
            }
            m_in_payload = false;
            frameDone();
        }
    }
}

void WebSocketSession::bufferRead()
{
    if (m_in_begin == m_in_end) {
        m_in_begin = m_in_end = 0;
    } else if (m_in_begin > 0) {
        std::copy(m_in.begin() + m_in_begin, m_in.begin() + m_in_end, m_in.begin());
        m_in_end -= m_in_begin;
        m_in_begin = 0;
    }
    readClientWaitBegin();
    m_socket.async_read_some(
        asio::buffer(m_in.data() + m_in_end, m_in.size() - m_in_end),
        asio::bind_executor(m_strand, [self = shared_from_this()](const asio::error_code& ec, size_t count) {
            self->readClientWaitEnd();
            if (ec) {
                self->readFailed();
                return;
            }
            self->m_in_end += count;
            self->readPump();
        }));
}

void WebSocketSession::readClientWaitBegin()
{
    if (m_limits.account) {
        m_limits.account->readBegin();
    }
}

void WebSocketSession::readClientWaitEnd()
{
    // What came is the server's to handle: a frame's clock stands until
    // the next read.
    if (m_limits.account) {
        m_limits.account->readEnd();
    }
}

size_t WebSocketSession::directPiece() const
{
    const uint64_t remaining = m_payload_remaining;
    if (!m_payload_binary) {
        return static_cast<size_t>(std::min(remaining, kReadChunk));
    }
    // A binary message's buffer grows by what already arrived (at least a
    // chunk), or takes what room it has: few reads for a large message.
    const uint64_t size = m_binary.size();
    const uint64_t room = m_binary.capacity() - size;
    return static_cast<size_t>(std::min(remaining, std::max({kReadChunk, room, size})));
}

void WebSocketSession::payloadAppend(const unsigned char* masked, size_t count)
{
    if (m_payload_binary) {
        const size_t at = m_binary.size();
        if (at + count > m_binary.capacity()) {
            m_binary.reserve(std::max<uint64_t>(at + count, std::min<uint64_t>(2 * m_binary.capacity(),
                                                                                 at + m_payload_remaining)));
        }
        m_binary.resize(at + count);
        unmask(m_binary.data() + at, masked, count, m_mask, m_payload_done);
        return;
    }
    const size_t at = m_payload_target->size();
    m_payload_target->resize(at + count);
    unmask(reinterpret_cast<unsigned char*>(&(*m_payload_target)[at]), masked, count, m_mask, m_payload_done);
}

void WebSocketSession::payloadRead(size_t piece)
{
    // A long payload with nothing buffered: read into the message itself,
    // in pieces, so that memory follows the bytes that arrive.
    const size_t offset = m_payload_binary ? m_binary.size() : m_payload_target->size();
    unsigned char* into = nullptr;
    if (m_payload_binary) {
        m_binary.reserve(offset + piece);
        into = m_binary.data() + offset;
    } else {
        m_payload_target->resize(offset + piece);
        into = reinterpret_cast<unsigned char*>(&(*m_payload_target)[offset]);
    }
    readClientWaitBegin();
    m_socket.async_read_some(
        asio::buffer(into, piece),
        asio::bind_executor(m_strand, [self = shared_from_this(), offset](const asio::error_code& ec, size_t count) {
            self->readClientWaitEnd();
            const size_t received = ec ? 0 : count;
            unsigned char* bytes = nullptr;
            if (self->m_payload_binary) {
                self->m_binary.resize(offset + received);
                bytes = self->m_binary.data() + offset;
            } else {
                std::string& target = *self->m_payload_target;
                target.resize(offset + received);
                bytes = reinterpret_cast<unsigned char*>(&target[0] + offset);
            }
            if (ec) {
                self->readFailed();
                return;
            }
            unmask(bytes, bytes, count, self->m_mask, self->m_payload_done);
            self->m_payload_covered -= std::min<uint64_t>(self->m_payload_covered, count);
            self->m_payload_done += count;
            self->m_payload_remaining -= count;
            if (!self->m_payload_binary && !self->m_message_binary &&
                !self->textArrived(reinterpret_cast<const char*>(bytes), count)) {
                return;
            }
            self->readPump();
        }));
}

void WebSocketSession::headerParse(size_t extra_bytes)
{
    m_fin = (m_head[0] & 0x80) != 0;
    const bool reserved = (m_head[0] & 0x70) != 0;
    m_opcode = m_head[0] & 0x0F;
    const bool masked = (m_head[1] & 0x80) != 0;
    const unsigned length_code = m_head[1] & 0x7F;
    size_t at = 2;
    if (length_code == 126) {
        m_length = (static_cast<uint64_t>(m_head[2]) << 8) | m_head[3];
        at = 4;
    } else if (length_code == 127) {
        m_length = 0;
        for (size_t i = 0; i < 8; ++i) {
            m_length = (m_length << 8) | m_head[2 + i];
        }
        at = 10;
    } else {
        m_length = length_code;
    }
    if (masked && at + 4 <= 2 + extra_bytes) {
        std::copy(m_head.begin() + at, m_head.begin() + at + 4, m_mask.begin());
    }

    const bool control = (m_opcode & 0x8) != 0;
    const bool known = m_opcode == kOpContinuation || m_opcode == kOpText || m_opcode == kOpBinary ||
                       m_opcode == kOpClose || m_opcode == kOpPing || m_opcode == kOpPong;
    const bool order_broken = (m_opcode == kOpContinuation && !m_in_message) ||
                              ((m_opcode == kOpText || m_opcode == kOpBinary) && m_in_message);
    if (reserved || !known || !masked || (control && (!m_fin || m_length > 125)) || (m_length >> 63) != 0 ||
        order_broken) {
        finish(true, closePayload(kCloseProtocolError));
        return;
    }
    if (control) {
        if (m_limits.account) {
            // Also between messages: a control frame is due whole as a
            // message is (frameDone ends its clock).
            m_limits.account->frameBegun();
        }
        m_control.clear();
        payloadBegin(m_control);
        return;
    }
    const size_t message_size = m_message_binary && m_in_message ? m_binary.size() : m_message.size();
    if (m_length > m_limits.max_message_bytes || message_size > m_limits.max_message_bytes - m_length) {
        finish(true, closePayload(kCloseTooBig));
        return;
    }
    if (m_opcode != kOpContinuation) {
        m_in_message = true;
        m_message_binary = m_opcode == kOpBinary;
        // A text message that is no longer wanted is read through the
        // buffer and dropped, however long it is.
        m_discarding = !m_message_binary && m_text_discard;
        m_message.clear();
        m_text_check.reset();
        m_running_cost_taken = false;
        m_build_taken = false;
        if (m_message_binary) {
            m_binary = spareTake(m_length);
        }
    }
    if (!m_message_binary && !m_discarding && m_limits.budget &&
        message_size + m_length >
            requestHeldMost(*m_limits.budget, budgetPeerOf(m_limits)) / kRequestBytesHeldPerByteRead) {
        // A kept text that could never fit its peer's share beside what its
        // streams keep (counted as payloadCovered takes its room) is refused
        // at its length, before its bytes are read: it would wait for room
        // that cannot come.
        finish(true, closePayload(kCloseTooBig) + kTextTooLargeReason);
        return;
    }
    if (m_limits.account) {
        m_limits.account->frameBegun();  // the message, and its frame, are due from now
    }
    payloadBegin(m_message);
    m_payload_binary = m_message_binary;
}

FrameBuffer WebSocketSession::spareTake(uint64_t length)
{
    FrameBuffer taken = m_buffers->take(static_cast<size_t>(std::min<uint64_t>(length, SIZE_MAX)));
    if (taken.capacity() == 0 || !m_limits.budget) {
        return taken;
    }
    // Memory that is there already is counted at once, with the message's
    // bookkeeping, or released: it never waits for room, and idle it counts
    // nowhere.
    ServerMemoryBudget::Share share;
    if (!m_limits.budget->takeWaiting(taken.capacity() + kServerItemOverheadBytes, m_owner_holds, &share,
                                      [] { return true; }, std::chrono::milliseconds(0), budgetPeerOf(m_limits))) {
        return FrameBuffer();
    }
    m_message_share.merge(std::move(share));
    m_payload_covered = taken.capacity();
    return taken;
}

bool WebSocketSession::payloadCovered(size_t bytes)
{
    // Control frames (short, read into a buffer of their own) and dropped
    // text are not kept; everything a message keeps is counted.
    if (!m_limits.budget || m_payload_target != &m_message || m_discarding) {
        return true;
    }
    if (m_budget_waiting) {
        return false;
    }
    // A binary message's last piece also takes what its frame costs while
    // it runs besides its bytes, before the message is handed on.
    const bool last = m_message_binary && m_fin && bytes >= m_payload_remaining && !m_running_cost_taken;
    // Once it is whole, also what its frame builds of it: the worker that
    // builds that shares its thread with other streams and must not wait.
    const bool whole = m_message_binary && m_fin && m_payload_remaining == 0 && !m_build_taken;
    uint64_t built = 0;
    if (whole) {
        built = m_handlers.built ? m_handlers.built(m_binary) : 0;
        if (built == 0) {
            m_build_taken = true;
        }
    }
    if (m_payload_covered >= bytes && !last && built == 0) {
        return true;
    }
    // A text (a stream's configuration) is a request, kept in a string of its
    // own: it counts as an HTTP body does, at what its string may hold, as
    // its bytes are read (never for a length only announced, which would let
    // a header alone hold room that other peers' frames need).
    const uint64_t held_per_byte = m_message_binary ? 1 : kRequestBytesHeldPerByteRead;
    const uint64_t wanted = bytes;
    if (!m_message_binary) {
        // Its first bytes are counted, but read even while frames fill the
        // budget.
        const uint64_t unwaited_room =
            kUnwaitedRequestBytes - std::min(m_message_share.bytes(), kUnwaitedRequestBytes);
        const uint64_t unwaited =
            std::min((wanted - m_payload_covered) * held_per_byte, unwaited_room - unwaited_room % held_per_byte);
        if (unwaited > 0) {
            m_message_share.merge(m_limits.budget->add(unwaited, budgetPeerOf(m_limits)));
            m_payload_covered += unwaited / held_per_byte;
        }
        if (m_payload_covered >= wanted) {
            return true;
        }
    }
    // Runs where room came back: only hands the share to the strand. The
    // request keeps the session, which has no read pending meanwhile.
    auto granted = [self = shared_from_this()](ServerMemoryBudget::Share&& given) {
        asio::post(self->m_strand,
                   [self, share = std::move(given)]() mutable { self->budgetGranted(std::move(share)); });
    };
    ServerMemoryBudget::Share share;
    // The message's bookkeeping comes with its first bytes.
    m_payload_asked = wanted > m_payload_covered ? wanted - m_payload_covered : 0;
    uint64_t cost = m_payload_asked * held_per_byte + (m_message_share.bytes() == 0 ? kServerItemOverheadBytes : 0);
    m_running_cost_asked = last;
    if (last) {
        cost += (m_binary.size() + m_payload_remaining) * (kServerRunningCostFactor - 1);
    }
    m_build_asked = built > 0;
    cost += built;
    // What a binary message holds so far, and the earlier messages of the
    // owner's frame, come back only after this take: they never make it
    // wait. A text is a request, never let past the budget or its peer's
    // share for what it holds: its wait counts towards its deadline only
    // while it is its own peer's.
    const uint64_t own_bytes = m_message_binary ? m_message_share.bytes() + m_owner_holds : m_message_share.bytes();
    const auto taker = m_message_binary ? ServerMemoryBudget::Taker::Frame : ServerMemoryBudget::Taker::Request;
    if (!m_limits.budget->take(cost, own_bytes, &share, granted, &m_budget_request, budgetPeerOf(m_limits),
                               ServerMemoryBudget::Keeping::Passing, taker)) {
        m_budget_waiting = true;  // for good once the server stops: it closes the connection
        if (m_limits.account) {
            // The wait is the server's, not the client's: the frame's clock
            // stands meanwhile.
            m_limits.account->roomWaitBegin();
        }
        const bool first_due = m_first_deadline.due() != ServerRequestDeadline::Clock::time_point::max();
        if (!m_message_binary && !m_deadline_cleared && first_due) {
            // A due time that came while the server had left the client's
            // bytes unread was the server's.
            m_first_deadline.waitBegin(m_limits.budget->waitCounts(m_budget_request), requestBytesUnread(m_fd));
            deadlineArm();
        }
        return false;
    }
    m_payload_covered = wanted;
    m_running_cost_taken = m_running_cost_taken || last;
    m_build_taken = m_build_taken || built > 0;
    m_message_share.merge(std::move(share));
    return true;
}

void WebSocketSession::budgetGranted(ServerMemoryBudget::Share&& share)
{
    m_budget_request.reset();
    if (m_finished) {
        return;  // the share goes back
    }
    m_payload_covered += m_payload_asked;
    m_running_cost_taken = m_running_cost_taken || m_running_cost_asked;
    m_build_taken = m_build_taken || m_build_asked;
    m_message_share.merge(std::move(share));
    m_budget_waiting = false;
    if (m_limits.account) {
        m_limits.account->roomWaitEnd();
    }
    if (m_first_deadline.waiting()) {
        m_first_deadline.waitEnd();
        if (!m_deadline_cleared) {
            deadlineArm();
        }
    }
    readContinue();
}

void WebSocketSession::payloadBegin(std::string& target)
{
    m_in_payload = true;
    m_payload_target = &target;
    m_payload_binary = false;
    m_payload_remaining = m_length;
    m_payload_done = 0;
}

void WebSocketSession::frameDone()
{
    if ((m_opcode & 0x8) != 0) {
        controlFrame();
        // The clock ran for the control frame alone unless a message, or a
        // frame whose inputs the owner holds, is still due.
        if (m_limits.account && !m_finished && !m_in_message && m_owner_holds == 0) {
            m_limits.account->frameWhole();
        }
    } else if (m_fin) {
        if (!m_message_binary && !m_text_check.complete()) {
            finish(true, closePayload(kCloseInvalidPayload));  // the text ends inside a character
            return;
        }
        messageDeliver();
    }
}

bool WebSocketSession::textArrived(const char* data, size_t size)
{
    if (m_text_check.feed(data, size)) {
        return true;
    }
    finish(true, closePayload(kCloseInvalidPayload));
    return false;
}

bool WebSocketSession::maskedTextArrived(const unsigned char* data, size_t size)
{
    std::array<char, 1024> plain;
    for (size_t done = 0; done < size; done += plain.size()) {
        const size_t piece = std::min(plain.size(), size - done);
        for (size_t i = 0; i < piece; ++i) {
            plain[i] = static_cast<char>(data[done + i] ^ m_mask[(m_payload_done + done + i) % 4]);
        }
        if (!textArrived(plain.data(), piece)) {
            return false;
        }
    }
    return true;
}

void WebSocketSession::messageDeliver()
{
    m_in_message = false;
    if (m_message_binary) {
        binaryDeliver();
        return;
    }
    std::string payload = std::move(m_message);
    m_message = std::string();
    // Goes back here unless the handler keeps it.
    ServerMemoryBudget::Share share = std::move(m_message_share);
    try {
        if (m_handlers.message) {
            m_handlers.message(std::move(payload), m_message_binary, std::move(share));
        }
        // A frame is whole once its owner holds no inputs for messages to come.
        if (m_limits.account && m_owner_holds == 0) {
            m_limits.account->frameWhole();
        }
    } catch (...) {
        finish(true, closePayload(kCloseInternalError));
    }
}

void WebSocketSession::binaryDeliver()
{
    // The buffer comes back to the pool once the frame is done with it.
    std::shared_ptr<FrameBuffer> payload = m_buffers->lend(std::move(m_binary));
    m_binary = FrameBuffer();
    // Goes back here unless the handler keeps it; so does what a spare
    // buffer had counted beyond the message.
    ServerMemoryBudget::Share share = std::move(m_message_share);
    m_payload_covered = 0;
    try {
        if (m_handlers.binary) {
            m_handlers.binary(std::move(payload), std::move(share));
        }
        if (m_limits.account && m_owner_holds == 0) {
            m_limits.account->frameWhole();
        }
    } catch (...) {
        finish(true, closePayload(kCloseInternalError));
    }
}

void WebSocketSession::controlFrame()
{
    if (m_opcode == kOpPing) {
        pongQueue(std::move(m_control));
        m_control = std::string();
    } else if (m_opcode == kOpPong) {
        // Nothing to answer.
    } else if (m_control.empty()) {
        finish(true, std::string());  // an empty close is answered empty
    } else if (m_control.size() == 1 || !closeCodeReceivable(closeCode(m_control))) {
        finish(true, closePayload(kCloseProtocolError));
    } else {
        Utf8Validator reason;
        if (!reason.feed(m_control.data() + 2, m_control.size() - 2) || !reason.complete()) {
            finish(true, closePayload(kCloseInvalidPayload));
            return;
        }
        // The client's code is echoed: it is one an endpoint may send.
        finish(true, m_control.substr(0, 2));
    }
}

void WebSocketSession::readFailed()
{
    finish(false, std::string());
}

void WebSocketSession::connectionDrop()
{
    {
        std::lock_guard<std::mutex> lock(m_out_mutex);
        breakLocked();
    }
    finish(false, std::string());
    endedNotify();
}

void WebSocketSession::readPause()
{
    m_read_waiting = true;
    m_read_paused.store(true, std::memory_order_release);
}

void WebSocketSession::boundaryPause()
{
    if (m_limits.account) {
        m_limits.account->serverWaitBegin();
        m_boundary_wait = true;
    }
    readPause();
}

void WebSocketSession::readContinue()
{
    if (!m_read_waiting || m_finished) {
        return;
    }
    if (m_boundary_wait) {
        m_boundary_wait = false;
        m_limits.account->serverWaitEnd();
    }
    m_read_waiting = false;
    m_read_paused.store(false, std::memory_order_release);
    readPump();
}

bool WebSocketSession::connectionLost()
{
    if (m_connection_lost.load(std::memory_order_acquire)) {
        return true;
    }
    if (!m_read_paused.load(std::memory_order_acquire)) {
        return false;  // a pending read ends with the connection
    }
    // No read is pending to hear of a reset: the socket tells.
    std::lock_guard<std::mutex> lock(m_out_mutex);
    if (m_broken) {
        return m_connection_lost.load(std::memory_order_acquire);
    }
    pollfd state{m_fd, 0, 0};
    if (::poll(&state, 1, 0) <= 0 || (state.revents & (POLLERR | POLLHUP)) == 0) {
        return false;
    }
    m_connection_lost.store(true, std::memory_order_release);
    asio::post(m_strand, [self = shared_from_this()] { self->connectionDrop(); });
    return true;
}

void WebSocketSession::finish(bool send_close, const std::string& close_payload)
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    m_deadline_cleared = true;
    m_deadline.cancel();
    if (m_budget_request) {
        m_limits.budget->withdraw(m_budget_request);  // a share granted meanwhile goes back on arrival
        m_budget_request.reset();
    }
    m_message_share.reset();
    m_payload_covered = 0;
    if (m_limits.account) {
        m_limits.account->frameWhole();  // nothing more is read: no frame is due
    }
    if (!send_close) {
        // A lost connection: nothing more can go out.
        std::lock_guard<std::mutex> lock(m_out_mutex);
        breakLocked();
    }
    // The handler says when its last messages (results of frames still in
    // flight) are queued; the close frame follows them.
    auto self = shared_from_this();
    auto called = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> done = [self, called, send_close, close_payload] {
        if (called->exchange(true) || !send_close) {
            return;
        }
        self->queue(Outgoing{frameHeader(kOpClose, close_payload.size()), close_payload}, OutgoingKind::Close);
    };
    Handlers handlers = std::move(m_handlers);
    m_handlers = Handlers();
    try {
        if (handlers.closed) {
            handlers.closed(done);
        } else {
            done();
        }
    } catch (...) {
        // Nothing more can be told to a client that is leaving.
        done();
    }
    if (!send_close) {
        endedNotify();
    }
}

// ---------------------------------------------------------------- writing

size_t WebSocketSession::sendNowLocked(const Outgoing& item)
{
    iovec parts[2] = {{const_cast<char*>(item.header.data()), item.header.size()},
                      {const_cast<char*>(item.payloadData()), item.payloadSize()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = item.payloadSize() == 0 ? 1 : 2;
    while (true) {
        const ssize_t sent = ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return static_cast<size_t>(sent);
        }
        if (errno != EINTR) {
            return 0;  // full, or failed: the write on the strand finds out which
        }
    }
}

void WebSocketSession::pongQueue(std::string payload)
{
    {
        std::lock_guard<std::mutex> lock(m_out_mutex);
        if (m_close_queued || m_broken) {
            return;
        }
        if (m_queued_pong != nullptr) {
            // The earlier ping's pong has not begun to go out: it answers
            // this latest ping instead, so a client that sends pings and
            // reads nothing never has more than one pong waiting.
            Outgoing& pong = *m_queued_pong;
            m_outgoing_bytes -= pong.cost;
            pong.header = frameHeader(kOpPong, payload.size());
            pong.payload = std::move(payload);
            costCount(pong);
            return;
        }
    }
    std::string header = frameHeader(kOpPong, payload.size());
    queue(Outgoing{std::move(header), std::move(payload)}, OutgoingKind::Pong);
}

void WebSocketSession::costCount(Outgoing& item)
{
    item.cost = serverItemCost(item.size());
    if (m_limits.budget) {
        item.share = m_limits.budget->add(item.cost, budgetPeerOf(m_limits));  // the one it held goes back
    }
    m_outgoing_bytes += item.cost;
}

void WebSocketSession::queue(Outgoing item, OutgoingKind kind)
{
    static_assert(sizeof(Outgoing) <= kServerItemOverheadBytes, "a queued message costs more than is counted for it");
    const bool is_close = kind == OutgoingKind::Close;
    std::lock_guard<std::mutex> lock(m_out_mutex);
    if (m_close_queued || m_broken) {
        return;
    }
    bool whole = true;
    if (!m_writing && !is_close) {
        // Nothing is being written: the bytes go out from this thread at
        // once, with no hand-off to an I/O thread, as far as the socket
        // takes them; the rest is written on the strand.
        const size_t sent = sendNowLocked(item);
        if (sent == item.size()) {
            return;
        }
        whole = sent == 0;
        const size_t from_header = std::min(sent, item.header.size());
        item.header.erase(0, from_header);
        item.payload_from += sent - from_header;
    }
    m_close_queued = is_close;
    costCount(item);
    item.queued = std::chrono::steady_clock::now();
    m_outgoing.push_back(std::move(item));
    waitReportLocked();
    if (kind == OutgoingKind::Pong && whole) {
        m_queued_pong = &m_outgoing.back();
    }
    if (!m_writing) {
        m_writing = true;
        asio::post(m_strand, [self = shared_from_this()] { self->writeNext(); });
    }
}

void WebSocketSession::writeNext()
{
    std::shared_ptr<Outgoing> item;
    bool closed_now = false;
    {
        std::lock_guard<std::mutex> lock(m_out_mutex);
        if (m_broken || m_outgoing.empty()) {
            m_writing = false;
            if (m_close_queued && !m_broken) {
                // The close frame is out: the server ends the TCP connection.
                m_broken = true;
                closed_now = true;
                asio::error_code ignored;
                m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                m_socket.close(ignored);
            }
        } else {
            // The write owns what it writes until it completes, whatever
            // happens to the queue meanwhile.
            if (m_queued_pong == &m_outgoing.front()) {
                m_queued_pong = nullptr;  // it begins to go out
            }
            item = std::make_shared<Outgoing>(std::move(m_outgoing.front()));
            m_outgoing.pop_front();
            m_writing_queued = item->queued;
        }
        waitReportLocked();
    }
    if (!item) {
        if (closed_now) {
            endedNotify();
        }
        deadlineStartOnceAnswered();  // the handshake answer is out
        return;
    }
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(item->header),
                                                       asio::buffer(item->payloadData(), item->payloadSize())};
    const uint64_t sequence = ++m_write_sequence;
    m_write_pending = true;
    m_write_progress = std::chrono::steady_clock::now();
    m_take_watch.reset(m_fd);
    auto self = shared_from_this();
    // The completion condition runs on the strand before each piece of the
    // write: every piece taken is progress, which puts the limit back.
    size_t taken = 0;
    asio::async_write(
        m_socket, buffers,
        [self, taken](const asio::error_code& ec, size_t transferred) mutable -> size_t {
            if (transferred > taken) {
                taken = transferred;
                self->m_write_progress = std::chrono::steady_clock::now();
                self->m_take_watch.reset(self->m_fd);
            }
            return asio::transfer_all()(ec, transferred);
        },
        asio::bind_executor(m_strand,
                            [self, item](const asio::error_code& ec, size_t) { self->writeDone(*item, ec); }));
    if (m_limits.write_limit.count() > 0) {
        writeTimerArm(sequence, m_write_progress + std::min<std::chrono::milliseconds>(m_limits.write_limit,
                                                                                       kKernelQueueLook));
    }
}

void WebSocketSession::writeTimerArm(uint64_t sequence, std::chrono::steady_clock::time_point expiry)
{
    m_write_timer.expires_at(expiry);
    m_write_timer.async_wait(
        asio::bind_executor(m_strand, [self = shared_from_this(), sequence](const asio::error_code& ec) {
            if (ec || !self->m_write_pending || self->m_write_sequence != sequence) {
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            // A client that takes a few bytes at a time empties the kernel's
            // buffer slowly, and the socket is writable again only once much
            // of it is free: what it took from that buffer is progress too,
            // also where the server's refill of it is still to be handled,
            // and so is a buffer the client emptied that the server has
            // not refilled yet.
            if (self->m_take_watch.taken(self->m_fd)) {
                self->m_write_progress = now;
            }
            const auto idle_until = self->m_write_progress + self->m_limits.write_limit;
            if (now < idle_until) {
                self->writeTimerArm(sequence, std::min(idle_until, now + kKernelQueueLook));
                return;
            }
            // The client has taken nothing for the whole limit.
            self->connectionDrop();
        }));
}

void WebSocketSession::writeDone(const Outgoing& item, const asio::error_code& ec)
{
    m_write_pending = false;
    m_write_timer.cancel();
    if (ec) {
        connectionDrop();  // a peer that is gone takes nothing more
    } else {
        std::lock_guard<std::mutex> lock(m_out_mutex);
        if (!m_broken) {
            m_outgoing_bytes -= item.cost;
        }
        m_writing_queued.reset();
        waitReportLocked();
    }
    resumeReadingIfDrained();
    writeNext();
}

void WebSocketSession::waitReportLocked()
{
    if (!m_limits.account) {
        return;
    }
    std::optional<std::chrono::steady_clock::time_point> since = m_writing_queued;
    if (!since && !m_outgoing.empty()) {
        since = m_outgoing.front().queued;
    }
    if (m_broken) {
        since.reset();
    }
    if (since != m_wait_reported) {
        m_wait_reported = since;
        m_limits.account->resultWaitSet(since);
    }
}

void WebSocketSession::breakLocked()
{
    m_connection_lost.store(true, std::memory_order_release);
    m_broken = true;
    m_queued_pong = nullptr;
    m_outgoing.clear();
    m_outgoing_bytes = 0;
    m_writing_queued.reset();
    waitReportLocked();
    asio::error_code ignored;
    m_socket.close(ignored);  // ends pending reads and writes too
}

void WebSocketSession::endedNotify()
{
    std::function<void()> ended = std::move(m_ended);
    m_ended = nullptr;
    if (ended) {
        ended();
    }
}

void WebSocketSession::resumeReadingIfDrained()
{
    {
        std::lock_guard<std::mutex> lock(m_out_mutex);
        if (m_outgoing_bytes > kLowMark) {
            return;
        }
    }
    readContinue();
}

}  // namespace KZ
