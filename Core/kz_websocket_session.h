#pragma once
// The server side of one WebSocket connection (RFC 6455) once the HTTP
// upgrade has been agreed: reads the client's frames, joins fragments into
// messages, answers pings, and writes messages and the closing handshake.
// Only the HTTP task server's sources include this header (it pulls in asio).
//
// Rules the client must keep, else the connection closes with a close frame:
// frames are masked, reserved bits clear, control frames whole and short, a
// close frame's code one an endpoint may send (1000-1003, 1007-1014,
// 3000-4999) (1002 "protocol error"); text messages and close reasons are
// UTF-8, checked as the bytes arrive, so a text fails at its first invalid
// byte, also one whose bytes are dropped (1007 "invalid frame payload
// data"); a message holds at most the session's byte limit (1009 "message
// too big"); the owner's first-message deadline, when set, is met (1008
// "policy violation"). Memory follows the bytes received: a payload is read
// in chunks, never allocated at the length a header announces.
//
// Threads: frames are read and handlers run on the session's strand, one at a
// time; send may be called from any thread and never waits for the socket:
// when nothing is being written it writes what the socket takes at once on
// the calling thread, and only the rest waits for the strand.
// Outgoing messages leave in the order they were sent. While more than a high
// mark of bytes waits to be written (a client that does not read), reading
// pauses, so a stream cannot queue results without bound; a client that
// takes nothing of a message for the write limit ends the connection (one
// that reads a large message slowly but steadily is waited for). The owner
// may also hold reading (readHold, readRelease), as a stream does while it
// has as many frames in flight as it may.
//
// A binary message is read into a buffer of the session's pool
// (Core/kz_frame_buffer_pool.h), which comes back to it once the frame is
// done with it, so that a steady stream reads into memory an earlier message
// used; results are encoded into the same pool's buffers. With the server's
// memory budget, a data message's memory is taken from it before it is kept:
// a buffer from the pool at once, if it fits (else it is released), fresh
// bytes as they arrive (reading pauses while they do not fit; a length that
// lies costs nothing), with a binary message's last bytes what its frame
// costs while it runs (Core/kz_server_item_cost.h), once it is whole what its
// frame builds of it (as the owner's built handler tells), and handed to the
// message handler with the message; messages that wait to be written count there
// until they are written or dropped. A text message that is kept (a stream's
// configuration) is a request, as an HTTP body is: it counts at twice its
// bytes (its string may have room for that), its first 64 KiB never wait, and
// it is never let past the budget or its peer's share for what it holds
// (the owner's first-message deadline ends one whose wait for room is its
// own peer's, Core/kz_server_request_deadline.h; one that could never get
// it, Core/kz_server_request_room.h, is refused with 1009 at its frame
// header). Whatever
// waits to be written
// counts at its real cost (Core/kz_server_item_cost.h), against the high mark
// and the budget alike, so tiny messages queued for a client that reads
// nothing are bounded as large ones are. Pings are answered, but at most one
// pong waits: a ping that comes while an earlier one's pong has not begun to
// go out gives that pong its own payload (RFC 6455 lets an endpoint answer
// only the latest). Once the owner says text messages are no longer wanted
// (textDiscard), their bytes are dropped as they arrive and the handler gets
// the message empty.
//
// With the connection's account, a message, a control frame or a frame
// header that has begun to arrive, and the messages to come of a frame the
// owner holds inputs of, must arrive within the account's progress deadline
// (time the server makes it wait, for room in the budget or while it reads
// nothing, does not count): past it the connection closes with 1008 and what
// the frame held comes back. A binary message's wait for room has no
// deadline. The session tells the account since when its oldest outgoing
// message has waited; a client it gives up for that (its peer holds the
// place past its share that another peer waits for) is dropped as at the
// write limit. What the client takes of the bytes the kernel holds for it
// counts as taking the message being written: one that reads a few KiB at a
// time is waited for.
//
// Lifetime: the session lives while an operation on its socket is pending,
// its request for room in the budget waits, or someone holds it; holders
// that must not keep it alive keep a weak pointer. A write in progress owns the bytes it writes, so closing frees
// nothing a pending operation still uses. Handlers are released once
// `closed` has run.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "Core/kz_frame_buffer_pool.h"
#include "Core/kz_server_memory_budget.h"
#include "Core/kz_server_peer_accounts.h"
#include "Core/kz_server_request_deadline.h"
#include "Core/kz_socket_take_watch.h"
#include "Utilities/kz_utf8.h"

namespace KZ {

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    struct Handlers {
        // One complete text message, with its bytes' share of the memory
        // budget (empty without a budget); binary is always false. A text
        // message that was discarded (textDiscard) comes empty.
        std::function<void(std::string&& payload, bool binary, ServerMemoryBudget::Share&& share)> message;
        // One complete binary message, in a buffer lent by the session's pool
        // (it comes back there when the last holder lets go), with its share
        // of the memory budget.
        std::function<void(std::shared_ptr<FrameBuffer>&& payload, ServerMemoryBudget::Share&& share)> binary;
        // What the frame of a complete binary message builds of it beyond
        // what its bytes and running cost take (bytes of the budget), asked
        // on the strand before the message is handed on; its room is taken
        // as the message's last bytes' is (reading waits for it) and goes
        // with the message's share. May be empty: nothing.
        std::function<uint64_t(const FrameBuffer& payload)> built;
        // The connection ends: the client's close frame, a broken rule, an
        // expired deadline or a lost connection. Runs once, after the last
        // message, and must not wait: it calls `done` (once, from any
        // thread) when everything it wants sent ahead of the close frame has
        // been sent; the close frame follows then.
        std::function<void(std::function<void()> done)> closed;
        // The socket is closed: the close frame went out, or the connection
        // was lost or cut off. Runs once, after closed, on the session's
        // strand; may be empty.
        std::function<void()> ended;
    };

    struct Limits {
        // Largest message the client may send.
        uint64_t max_message_bytes = 0;
        // Longest time the client may take nothing of an outgoing message.
        std::chrono::milliseconds write_limit{0};
        // The server's budget for the bytes of frames and results (none: no bound).
        std::shared_ptr<ServerMemoryBudget> budget;
        // The connection's account, which keeps the progress deadline of its
        // frames (none: no deadline).
        std::shared_ptr<ServerPeerAccounts::Account> account;
        // The server's allowance for idle frame buffers (none: none are kept).
        std::shared_ptr<FrameBufferSpares> spares;
    };

    // Close codes the session sends.
    static constexpr uint16_t kCloseGoingAway = 1001;
    static constexpr uint16_t kCloseProtocolError = 1002;
    static constexpr uint16_t kCloseInvalidPayload = 1007;
    static constexpr uint16_t kClosePolicyViolation = 1008;
    static constexpr uint16_t kCloseTooBig = 1009;
    static constexpr uint16_t kCloseInternalError = 1011;

    // slot is held as long as the session lives (the server's count of open
    // connections); it may be empty. received: bytes of the connection
    // already read (those after the upgrade request), read first.
    WebSocketSession(asio::ip::tcp::socket socket, Limits limits, std::shared_ptr<void> slot = nullptr,
                     const std::string& received = std::string());
    ~WebSocketSession();

    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    // Writes the handshake answer (raw HTTP bytes), then reads frames. With
    // a positive deadline, the connection is closed (1008) unless
    // deadlineClear is called within it. It counts the client's time only:
    // from when the answer has been written whole, without a wait for room
    // of the first message's that is not its peer's own, time reading
    // pauses for the server's sake, or time the client's bytes wait unread
    // in the kernel's buffer for a server that is behind.
    void start(std::string handshake_answer, Handlers handlers,
               std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

    // Queues one message; dropped once the close frame is queued or the
    // connection is gone.
    void send(std::string payload, bool binary);
    // The same for a message in a buffer (of the session's pool, say), held
    // until it has been written.
    void send(std::shared_ptr<FrameBuffer> payload, bool binary);

    // Where binary messages are read and results may be encoded; its spares
    // go when the session does.
    FrameBufferPool& buffers() { return *m_buffers; }

    // Stops the deadline given to start. Any thread.
    void deadlineClear();

    // The server is stopping: reading ends as if the client had closed, so
    // the results the closed handler waits for still go out, and the close
    // frame that follows them says 1001 (going away). Any thread.
    void goAway();
    // Ends the connection now: messages not yet begun are dropped, and the
    // close frame (1001) goes out only if the socket takes it at once.
    // Any thread.
    void cutOff();

    // From the next message on, the bytes of text messages are read and
    // dropped as they arrive, not kept: the message handler gets each such
    // message empty, when its last frame has been read. Any thread; the
    // call takes effect before messages that reading, held now, reads later.
    void textDiscard();

    // Holds reading after the message being handled: only the message
    // handler calls it. readRelease, from any thread, lets reading go on.
    void readHold();
    void readRelease();

    // The owner keeps the budget shares of earlier messages until more
    // messages come (the inputs of a frame not yet whole): a wait for room in
    // the budget does not wait for those bytes. Only the message handler
    // calls it.
    void heldUntilMoreMessages(uint64_t bytes);

    // The client's IP address as text ("" when unknown).
    const std::string& peerAddress() const { return m_peer_address; }

    // The connection's account (may be empty).
    const std::shared_ptr<ServerPeerAccounts::Account>& account() const { return m_limits.account; }
    // The memory budget its messages count in (may be empty).
    const std::shared_ptr<ServerMemoryBudget>& budget() const { return m_limits.budget; }

    // True once the connection is lost: the client went without a close
    // frame (the end of its data, a reset), a read or write failed, or it
    // read nothing for the write limit. Nothing sent reaches it any more.
    // A client's close frame alone does not count: the results it still
    // waits for go out before the close frame. While reading is paused the
    // call looks at the socket itself, and a reset found there ends the
    // session. Any thread.
    bool connectionLost();

private:
    static constexpr size_t kInBufferBytes = 16 * 1024;

    struct Outgoing {
        std::string header;
        std::string payload;
        // The payload instead, when it lives in a buffer.
        std::shared_ptr<FrameBuffer> body{};
        size_t payload_from = 0;            // payload bytes already written
        ServerMemoryBudget::Share share{};  // while it waits to be written
        uint64_t cost = 0;                  // counted while it waits (serverItemCost)
        std::chrono::steady_clock::time_point queued{};  // when it began to wait
        const char* payloadData() const;
        size_t payloadSize() const;  // what is left of it
        size_t size() const { return header.size() + payloadSize(); }
    };
    enum class OutgoingKind { Message, Pong, Close };

    // Handles the frames the buffer holds, one at a time, and reads more
    // once it runs out; stops at a frame boundary while reading pauses.
    void readPump();
    // Reads what the socket holds into the buffer (what is left moves to
    // its front).
    void bufferRead();
    // Reads a long payload's next piece (of piece bytes) straight into its message.
    void payloadRead(size_t piece);
    // A read is pending with nothing left to parse: only then does a frame's
    // clock run (its account's readBegin and readEnd).
    void readClientWaitBegin();
    void readClientWaitEnd();
    // How many bytes such a read takes at most.
    size_t directPiece() const;
    // Appends masked payload bytes, unmasked, to the message (or control frame).
    void payloadAppend(const unsigned char* masked, size_t count);
    // A buffer of the pool for a binary message that begins with a frame of
    // length bytes, its memory counted in the message's share; empty when
    // the pool has none, or its memory does not fit at once.
    FrameBuffer spareTake(uint64_t length);
    void headerParse(size_t extra_bytes);
    void payloadBegin(std::string& target);
    // Whether the payload's next bytes may be kept now: at once when the
    // budget does not count them (control frames, text messages) or covers
    // them; else it is asked for the rest, and reading waits for
    // budgetGranted while they do not fit.
    bool payloadCovered(size_t bytes);
    void budgetGranted(ServerMemoryBudget::Share&& share);
    void frameDone();
    // Feeds bytes of a text message to its UTF-8 check (masked: as read, the
    // mask applied here); at an invalid byte the connection fails (1007)
    // and false comes back.
    bool textArrived(const char* data, size_t size);
    bool maskedTextArrived(const unsigned char* data, size_t size);
    void messageDeliver();
    void binaryDeliver();
    void controlFrame();
    // Answers a ping: a pong that still waits whole takes the payload, else
    // a new pong is queued.
    void pongQueue(std::string payload);
    // Counts a waiting item at its cost now (write lock held).
    void costCount(Outgoing& item);
    // Ends reading: runs the closed handler; once it is done, queues a close
    // frame with the payload and closes when it is written. A lost
    // connection (send_close false) is closed at once.
    void finish(bool send_close, const std::string& close_payload);
    void readFailed();
    void readContinue();
    // No read is pending until readContinue.
    void readPause();
    // The same at a frame boundary, where the server stops reading for its
    // own sake (the owner holds reading, or the client's results wait): a
    // frame whose header, or whose owner's earlier messages, had begun to
    // arrive waits without its clock running meanwhile.
    void boundaryPause();
    // The connection is gone: ends reading and writing at once, also when
    // no read is pending (reading paused) to notice it.
    void connectionDrop();
    // Sends what the socket takes at once without waiting (the write lock
    // held, nothing being written); the bytes sent, 0 on an error.
    size_t sendNowLocked(const Outgoing& item);
    void queue(Outgoing item, OutgoingKind kind);
    void writeNext();
    // Ends the connection once the write in progress has taken nothing for
    // the write limit; checks again when it has.
    void writeTimerArm(uint64_t sequence, std::chrono::steady_clock::time_point expiry);
    void writeDone(const Outgoing& item, const asio::error_code& ec);
    // With the write lock held: the connection is lost, nothing more goes
    // out; pending operations end with an error.
    void breakLocked();
    // Runs the ended handler once the socket is closed (strand, no lock held).
    void endedNotify();
    void resumeReadingIfDrained();
    // Tells the account since when the oldest outgoing message not yet
    // written whole has waited, if that changed (write lock held).
    void waitReportLocked();
    // Arms the first message's deadline (strand): at its due time, or, while
    // the message waits for room, at the next look at that wait.
    // look_soon: at the next look, not at the due time.
    void deadlineArm(bool look_soon = false);
    void deadlineExpired();
    // Starts the first message's deadline once the handshake answer has
    // been written whole (strand).
    void deadlineStartOnceAnswered();

    asio::ip::tcp::socket m_socket;
    asio::strand<asio::ip::tcp::socket::executor_type> m_strand;
    const Limits m_limits;
    const std::shared_ptr<void> m_slot;
    const std::shared_ptr<FrameBufferPool> m_buffers;
    std::string m_peer_address;
    Handlers m_handlers;
    std::function<void()> m_ended;  // strand only; kept apart, as closed releases the handlers

    // Reading state (strand only). Bytes read wait in the buffer between
    // m_in_begin and m_in_end: one read takes every small frame that has
    // arrived.
    std::vector<unsigned char> m_in = std::vector<unsigned char>(kInBufferBytes);
    size_t m_in_begin = 0;
    size_t m_in_end = 0;
    bool m_in_payload = false;  // between a frame's header and its payload's end
    std::string* m_payload_target = nullptr;
    uint64_t m_payload_remaining = 0;
    uint64_t m_payload_done = 0;
    std::array<unsigned char, 14> m_head{};
    bool m_fin = false;
    unsigned m_opcode = 0;
    uint64_t m_length = 0;
    std::array<unsigned char, 4> m_mask{};
    bool m_in_message = false;
    bool m_message_binary = false;
    bool m_text_discard = false;  // text messages are no longer kept
    bool m_discarding = false;    // the message being read is dropped
    Utf8Validator m_text_check;   // of the text message being read
    std::string m_message;   // a text message
    FrameBuffer m_binary;    // a binary message
    bool m_payload_binary = false;  // the payload being read goes to m_binary
    std::string m_control;
    bool m_finished = false;
    // The budget's share of the message being read, what the owner holds
    // for messages to come, and a request waiting for room.
    ServerMemoryBudget::Share m_message_share;
    uint64_t m_payload_covered = 0;  // bytes of the share not yet read
    uint64_t m_payload_asked = 0;    // bytes the waiting request is for
    // Whether the message's running cost was asked for (by the waiting
    // request) and taken.
    bool m_running_cost_asked = false;
    bool m_running_cost_taken = false;
    // The same for what its frame builds of it, once it is whole.
    bool m_build_asked = false;
    bool m_build_taken = false;
    uint64_t m_owner_holds = 0;
    std::shared_ptr<ServerMemoryBudget::Request> m_budget_request;
    bool m_budget_waiting = false;  // the payload's next bytes wait for their share
    bool m_read_held = false;     // by the owner (readHold)
    bool m_read_waiting = false;  // no read pending until something resumes it
    bool m_boundary_wait = false;  // the wait is boundaryPause's: the account's clock stands
    asio::steady_timer m_deadline;
    bool m_deadline_cleared = false;
    // The first message's deadline, pushed back while that message waits for
    // room that moves (strand only).
    ServerRequestDeadline m_first_deadline;
    // Its length, until the handshake answer is out and it starts.
    std::chrono::milliseconds m_first_deadline_length{0};
    // The due time has passed and nothing waited for the server at the
    // last look: the next look, a slice later, ends the connection.
    bool m_deadline_last_look = false;

    // Writing state: the queue under the lock, the write in progress on the
    // strand.
    std::mutex m_out_mutex;
    std::deque<Outgoing> m_outgoing;
    // Cost of what is queued and being written; changed under the lock.
    std::atomic<uint64_t> m_outgoing_bytes{0};
    // The pong in the queue of which nothing has gone out yet, if any (the
    // queue's elements stay in place while it grows at the back).
    Outgoing* m_queued_pong = nullptr;
    bool m_writing = false;
    // When the message being written began to wait, and what the account
    // was last told (under the lock).
    std::optional<std::chrono::steady_clock::time_point> m_writing_queued;
    std::optional<std::chrono::steady_clock::time_point> m_wait_reported;
    bool m_close_queued = false;
    bool m_broken = false;
    asio::steady_timer m_write_timer;
    uint64_t m_write_sequence = 0;
    bool m_write_pending = false;
    // When the write in progress last got bytes out, or its client last took
    // bytes from the kernel's buffer, and what the kernel told of that
    // buffer then (strand only).
    std::chrono::steady_clock::time_point m_write_progress;
    SocketTakeWatch m_take_watch;
    // The socket's descriptor, for writes from other threads: closed only
    // under the write lock, which such a write holds.
    const int m_fd;
    std::atomic<bool> m_connection_lost{false};
    std::atomic<bool> m_read_paused{false};  // m_read_waiting, for other threads
};

}  // namespace KZ
