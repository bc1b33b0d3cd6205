#include "Core/kz_data_stream_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_result_encoding.h"
#include "Core/kz_server_document_intake.h"
#include "Core/kz_server_item_cost.h"
#include "Utilities/kz_error_handling.h"

namespace KZ {

namespace {

// How often a reader waiting for a place looks whether its client has gone.
constexpr double kPlaceWaitSliceMs = 100.0;

// The idle buffers a stream keeps: one per frame it may have in flight, and
// one for a result.
size_t sparesKept(size_t frames_in_flight)
{
    constexpr size_t kMostFrames = 32;
    return std::min(frames_in_flight == 0 ? kMostFrames : frames_in_flight, kMostFrames) + 1;
}

// How long a look at the connection for a hang-up holds: the frames of a
// stream look for every frame whether their client is still there, and a
// system call per frame costs more than the answer's freshness is worth.
constexpr std::chrono::milliseconds kHangUpLookHolds(2);

// The client's address, "" once the connection is gone.
std::string clientAddress(const main_protocol::socket_t& socket)
{
    asio::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

}  // namespace

CoreDataStreamSocket::CoreDataStreamSocket(main_protocol::socket_t&& socket, const SocketStreamLimits& limits,
                                           main_protocol::FrameReader&& reader)
    : m_socket(std::move(socket)),
      m_reader(std::move(reader)),
      m_fd(m_socket.native_handle()),
      m_client(clientAddress(m_socket)),
      m_max_input_bytes(limits.max_input_bytes),
      m_budget(limits.budget),
      m_read_stop(limits.read_stop),
      m_account(limits.account),
      m_frames_in_flight(limits.frames_in_flight),
      m_buffers(FrameBufferPool::create(limits.spares, sparesKept(limits.frames_in_flight))),
      m_writer(
          m_fd, limits.write_timeout,
          [this] {
              frameShareRelease();
              m_frames_in_flight.release();
          },
          [this] {
              KZ_TRACE_POINT(CoreDataStreamSocket, KZTrace::lvlBasic, "CoreDataStreamSocket::clientGivenUp");
              m_frames_in_flight.close();
          },
          limits.budget, limits.account ? limits.account->budgetPeer() : nullptr, limits.account)
{
}

CoreDataStreamSocket::~CoreDataStreamSocket()
{
    m_buffers->close();
    // The writer's thread is woken by the shutdown and joined with the
    // writer; the socket closes after both.
    asio::error_code ignored;
    m_socket.shutdown(main_protocol::socket_t::shutdown_both, ignored);
}

bool CoreDataStreamSocket::frameRead(BasicTensorVector& frame, int* frame_number)
{
    if (m_client.empty()) {
        // Never connected, or gone before the stream began: raises asio's
        // system error ("remote_endpoint: ..."). Later losses end the read.
        m_socket.remote_endpoint();
    }
    KZ_TRACE_SCOPE_PRINTF(CoreDataStreamSocket, KZTrace::lvlDetailed, "CoreDataStreamSocket::frameRead",
                          "frame %d, %zu, %s", m_frame_counter, frame.size(), m_client.c_str());
    frameSizeCheck(frame);
    if (!placeWait()) {
        return false;
    }
    if (readStopReached()) {
        m_frames_in_flight.release();
        return false;
    }
    const int number = m_frame_counter++;
    if (frame_number != nullptr) {
        *frame_number = number;
    }
    ServerMemoryBudget::Share frame_share;  // goes back with a frame that is not read whole
    std::string build_refused;
    bool read = false;
    try {
        read = inputsRead(frame, frame_share, build_refused);
    } catch (...) {
        m_frames_in_flight.release();
        overdueReport();
        throw;
    }
    if (!read) {
        m_frames_in_flight.release();
        overdueReport();
        return false;
    }
    if (m_budget) {
        const std::lock_guard<std::mutex> lock(m_shares_mutex);
        m_frame_shares.push_back(
            FrameShare{number, std::move(frame_share), bool(m_build_weigher), std::move(build_refused)});
    }
    return true;
}

bool CoreDataStreamSocket::inputsRead(BasicTensorVector& frame, ServerMemoryBudget::Share& frame_share,
                                      std::string& build_refused)
{
    if (m_account && !frameStartWait()) {
        return false;
    }
    // The frame's clock runs from its first byte until it is whole.
    struct FrameClock {
        ServerPeerAccounts::Account* account;
        ~FrameClock()
        {
            if (account != nullptr) {
                account->frameWhole();
            }
        }
    } const clock{m_account.get()};
    if (m_account) {
        m_account->frameBegun();
    }
    uint64_t input_bytes = 0;
    for (BasicTensor& tensor : frame) {
        uint64_t length = 0;
        if (!inputRead(tensor, frame_share, &length)) {
            return false;
        }
        input_bytes += length;
    }
    if (m_account) {
        m_account->frameWhole();  // what follows is the server's wait
    }
    if (!m_budget) {
        return true;
    }
    // What the processing builds is weighed here, where the frame may wait
    // for its room: the worker that builds it shares its thread with other
    // streams and must not.
    FrameBuildBeyond build = buildWeigh(frame);
    build_refused = std::move(build.refused);
    return runningCostTake(frame_share, input_bytes, build.bytes);
}

FrameBuildBeyond CoreDataStreamSocket::buildWeigh(const BasicTensorVector& frame) const
{
    if (!m_build_weigher) {
        return FrameBuildBeyond();
    }
    std::vector<std::string_view> inputs;
    inputs.reserve(frame.size());
    for (const BasicTensor& tensor : frame) {
        const size_t size = tensor.m_data == nullptr ? 0 : tensor.m_linear_size * tensor.m_elem_size;
        inputs.emplace_back(static_cast<const char*>(tensor.m_data), size);
    }
    return frameBuildBeyond(*m_budget, m_build_weigher, 0, inputs);
}

bool CoreDataStreamSocket::inputRead(BasicTensor& tensor, ServerMemoryBudget::Share& frame_share, uint64_t* length)
{
    uint32_t announced = 0;
    if (!m_reader.lengthRead(m_socket, &announced, false, m_max_input_bytes) || announced == 0) {
        return false;  // the end of the stream, or its end marker
    }
    *length = announced;
    FrameBuffer buffer = spareTake(announced, frame_share);
    using Admit = main_protocol::FrameReader::Admit;
    const Admit admit =
        m_budget ? Admit([this, &frame_share](size_t bytes) { return inputAdmit(bytes, frame_share); }) : Admit();
    if (!m_reader.payloadRead(m_socket, buffer, announced, false, admit)) {
        return false;
    }
    std::shared_ptr<FrameBuffer> lent = m_buffers->lend(std::move(buffer));
    FrameBuffer& bytes = *lent;
    tensorBorrow(&tensor, std::move(lent), bytes);
    return true;
}

FrameBuffer CoreDataStreamSocket::spareTake(size_t length, ServerMemoryBudget::Share& frame_share)
{
    FrameBuffer buffer = m_buffers->take(length);
    if (buffer.capacity() == 0 || !m_budget) {
        return buffer;
    }
    // The frame's bookkeeping comes with its first bytes.
    const uint64_t cost = buffer.capacity() + (frame_share.bytes() == 0 ? kServerItemOverheadBytes : 0);
    // Memory that is there already is counted at once or released: it never
    // waits for room, and idle it counts nowhere.
    ServerMemoryBudget::Share share;
    if (!m_budget->takeWaiting(cost, frame_share.bytes(), &share, [] { return true; },
                               std::chrono::milliseconds(0), budgetPeer())) {
        return FrameBuffer();
    }
    frame_share.merge(std::move(share));
    return buffer;
}

void CoreDataStreamSocket::overdueReport() const
{
    if (!m_account || m_account->overdueReason() != ServerPeerAccounts::Overdue::Frame) {
        return;
    }
    KZ_ERROR_ADD(ERROR, ERR_TIMEOUT,
                 "AI server: a frame did not arrive whole within the request time-out (" + m_client + ")");
}

bool CoreDataStreamSocket::roomWaitEnds() const
{
    return receiverGone();
}

bool CoreDataStreamSocket::runningCostTake(ServerMemoryBudget::Share& frame_share, uint64_t input_bytes,
                                           uint64_t build_bytes)
{
    const uint64_t running = input_bytes * (kServerRunningCostFactor - 1) + build_bytes;
    ServerMemoryBudget::Share share;
    // The frame is whole: the client has no deadline any more, and the wait
    // for room has none: what it waits for moves, or ends at its own.
    if (m_account) {
        m_account->roomWaitBegin();
    }
    const bool taken =
        m_budget->takeWaiting(running, frame_share.bytes(), &share, [this] { return roomWaitEnds(); },
                              std::chrono::milliseconds(static_cast<int64_t>(kPlaceWaitSliceMs)), budgetPeer());
    if (m_account) {
        m_account->roomWaitEnd();
    }
    if (!taken) {
        if (roomWaitEnds()) {
            return false;
        }
        // A stopping server takes nothing more that does not fit, but a frame
        // that has arrived whole still runs.
        share = m_budget->add(running, budgetPeer());
    }
    frame_share.merge(std::move(share));
    return true;
}

bool CoreDataStreamSocket::frameStartWait()
{
    // A stream may stay idle between frames as long as its client likes. Its
    // thread sleeps in a read of the next bytes, which their arrival ends,
    // and so do the client's end or reset and a stop or a client given up
    // (both shut the connection): one system call per frame, where a wait
    // for input and then a read took two.
    asio::error_code ec;
    if (m_reader.fill(m_socket, ec) > 0 || !ec || ec == asio::error::eof) {
        return true;  // the end is met by the read that follows
    }
    return !receiverGone();
}

bool CoreDataStreamSocket::inputAdmit(size_t bytes, ServerMemoryBudget::Share& frame_share)
{
    ServerMemoryBudget::Share share;
    // The frame's bookkeeping comes with its first bytes.
    const uint64_t cost = bytes + (frame_share.bytes() == 0 ? kServerItemOverheadBytes : 0);
    // Time spent waiting for room is the server's, not the client's.
    if (m_account) {
        m_account->roomWaitBegin();
    }
    // What the frame holds already comes back only after the rest has been
    // read: it never makes the rest wait.
    const bool taken =
        m_budget->takeWaiting(cost, frame_share.bytes(), &share, [this] { return roomWaitEnds(); },
                              std::chrono::milliseconds(static_cast<int64_t>(kPlaceWaitSliceMs)), budgetPeer());
    if (m_account) {
        m_account->roomWaitEnd();
    }
    if (!taken) {
        return false;
    }
    frame_share.merge(std::move(share));
    return true;
}

bool CoreDataStreamSocket::readStopReached()
{
    if (!m_read_stop) {
        return false;
    }
    if (!m_read_end) {
        m_read_end = m_read_stop->end(m_reader.received());
        if (!m_read_end) {
            return false;
        }
    }
    return m_reader.received() - m_reader.buffered() >= *m_read_end;
}

void CoreDataStreamSocket::frameShareRelease()
{
    ServerMemoryBudget::Share released;
    {
        const std::lock_guard<std::mutex> lock(m_shares_mutex);
        if (m_frame_shares.empty()) {
            return;
        }
        released = std::move(m_frame_shares.front().share);
        m_frame_shares.pop_front();
    }
}

void CoreDataStreamSocket::frameBuildCharge(int frame_number, const FrameBuild& build)
{
    if (!m_budget) {
        return;
    }
    const auto entryOf = [this, frame_number]() -> FrameShare* {
        for (FrameShare& entry : m_frame_shares) {
            if (entry.frame_number == frame_number) {
                return &entry;
            }
        }
        return nullptr;
    };
    uint64_t own_bytes = 0;
    {
        const std::lock_guard<std::mutex> lock(m_shares_mutex);
        const FrameShare* entry = entryOf();
        if (entry == nullptr) {
            return;  // not a frame of this stream in flight
        }
        if (entry->build_weighed) {
            // Paid as the frame came, unless it could never fit.
            if (!entry->build_refused.empty()) {
                KZ_ERROR_ADD(ERROR, ERR_OVERFLOW, entry->build_refused);
            }
            return;
        }
        own_bytes = entry->share.bytes();
    }
    std::shared_ptr<const ServerMemoryBudget::Peer> peer;
    if (m_account) {
        peer = m_account->budgetPeer();
    }
    ServerMemoryBudget::Share room = frameBuildRoom(m_budget, peer, own_bytes, build);
    const std::lock_guard<std::mutex> lock(m_shares_mutex);
    if (FrameShare* entry = entryOf()) {
        entry->share.merge(std::move(room));
    }
}

void CoreDataStreamSocket::resultWrite(json&& result, int frame_number)
{
    KZ_TRACE_SCOPE_PRINTF(CoreDataStreamSocket, KZTrace::lvlDetailed, "CoreDataStreamSocket::resultWrite",
                          "frame = %d", frame_number);
    // Errors of the whole stream (-1) belong to no frame in flight.
    m_writer.push(resultEncode(result, *m_buffers), frame_number >= 0);
}

bool CoreDataStreamSocket::receiverGone() const
{
    if (m_writer.givenUp() || m_hung_up.load(std::memory_order_acquire)) {
        return true;
    }
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t holds = std::chrono::steady_clock::duration(kHangUpLookHolds).count();
    if (now - m_hang_up_looked.load(std::memory_order_relaxed) < holds) {
        return false;
    }
    m_hang_up_looked.store(now, std::memory_order_relaxed);
    // A reset connection, or one shut down both ways, reports a hang-up; a
    // client that only ended its sending does not.
    pollfd state{m_fd, 0, 0};
    if (::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0) {
        m_hung_up.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

bool CoreDataStreamSocket::placeWait()
{
    // Nothing more is read from the client while its frames in flight are at
    // the limit: the client's own sending then stops. Frames the reader holds
    // already wait here too, as they are taken only after this. Frames of a
    // client that has gone are dropped without a result, so their places never
    // come back: the waits look in slices whether the client is still there (a
    // stop shuts the connection, which counts as gone).
    if (m_frames_in_flight.reserve(0)) {
        return true;
    }
    for (;;) {
        // A client that keeps no more frames under way than the limit sends
        // its next frame only after a result has reached it, that is after a
        // place came back: the connection waits for those bytes, without
        // reading them, rather than for the place, and a place freed meanwhile
        // needs no wake-up.
        if (m_reader.buffered() == 0 && !inputWait(kPlaceWaitSliceMs)) {
            if (receiverGone()) {
                return false;
            }
            continue;
        }
        // A frame waits to be read. Its place comes back once one of the
        // stream's frames has run and its result has left.
        if (m_frames_in_flight.reserve(kPlaceWaitSliceMs, FrameSlots::Waiting::Sleep)) {
            return true;
        }
        if (receiverGone()) {
            return false;
        }
    }
}

bool CoreDataStreamSocket::inputWait(double timeout_ms) const
{
    pollfd input{m_fd, POLLIN, 0};
    return ::poll(&input, 1, static_cast<int>(timeout_ms)) > 0;
}

bool CoreDataStreamSocket::resultsDrain()
{
    return m_writer.drain();
}

}  // namespace KZ
