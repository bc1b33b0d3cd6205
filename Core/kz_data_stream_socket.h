#pragma once
// Data stream over one TCP client connection: every input tensor arrives as
// one framed message, every result leaves as one framed MessagePack message.
// The stream owns the connection and closes it when destroyed.
//
// Results never make their writer wait for the client: they leave from the
// connection's own queue (SocketResultWriter), in the order written. The
// queue is bounded by the frames in flight: a frame counts from the moment it
// is read until its result has left, and frameRead waits, before it reads
// anything more from the client, while the limit is reached. A client that
// takes no result for the write time-out is given up: the connection is shut
// down, waiting results are dropped, reading ends, and receiverGone tells
// the job that frames still queued need not run.
//
// Inputs are read into buffers of the connection's pool
// (Core/kz_frame_buffer_pool.h), which come back to it when the frame is
// done with them: a steady stream reads every frame into memory an earlier
// frame used. With a server's memory budget, an input's memory is taken from
// it before it is kept: a buffer from the pool at once, if it fits (else the
// buffer is released), and fresh memory as the bytes arrive (waiting, and
// reading nothing, while it does not fit: a length that lies costs nothing);
// once the frame is whole, what it costs while it runs is taken too
// (Core/kz_server_item_cost.h), before it is handed on. All of it goes back
// once the frame's result has left; results waiting to be written count
// there too (SocketResultWriter).
// With the connection's account, all of it also counts in its peer's share.
//
// With the connection's account, a frame must arrive whole within its
// progress deadline once its first byte has come (time spent waiting for
// room in the budget does not count): past it the account's overdue action
// shuts the connection's read side and the read raises. A wait for room has
// no deadline: it ends when the room comes, the client goes or the server
// stops. The writer tells the account how long results wait for the client
// (the place past a peer's share is given up on a result not taken in time).
//
// With a read stop, a stopping server's stream reads what had arrived when
// the stop came and ends at the next frame boundary past it, as if the client
// had ended it there: frames sent after the stop are not taken.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/kz_data_stream.h"
#include "Core/kz_frame_buffer_pool.h"
#include "Core/kz_frame_slots.h"
#include "Core/kz_read_stop.h"
#include "Core/kz_server_document_intake.h"
#include "Core/kz_server_memory_budget.h"
#include "Core/kz_server_peer_accounts.h"
#include "Core/kz_socket_result_writer.h"
#include "Utilities/kz_trace.h"
#include "server/kz_frame_reader.h"
#include "server/kz_socket.h"

KZ_TRACE_GROUP_DECLARE(CoreDataStreamSocket);

namespace KZ {

struct SocketStreamLimits {
    // Frames read whose result has not left yet; 0: no bound.
    size_t frames_in_flight = 0;
    // How long the client may take nothing while results wait for it.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
    // The longest input message; a longer one is refused before it is read.
    uint64_t max_input_bytes = main_protocol::kNoLengthLimit;
    // The server's budget for the bytes of frames and results (none: no bound).
    std::shared_ptr<ServerMemoryBudget> budget;
    // Marked when the server stops (none: read until the client ends).
    std::shared_ptr<const ReadStop> read_stop;
    // The connection's account, which keeps the progress deadline (none: a
    // frame may take as long as it likes).
    std::shared_ptr<ServerPeerAccounts::Account> account;
    // The server's allowance for idle frame buffers (none: none are kept).
    std::shared_ptr<FrameBufferSpares> spares;
};

class CoreDataStreamSocket : public CoreDataStreamIf {
public:
    // Takes over the server's connected socket, with the reader holding what
    // was received on it past the last message taken.
    explicit CoreDataStreamSocket(main_protocol::socket_t&& socket, const SocketStreamLimits& limits = {},
                                  main_protocol::FrameReader&& reader = main_protocol::FrameReader());
    // Drops results still waiting and closes the connection.
    ~CoreDataStreamSocket() override;

    CoreDataStreamSocket(const CoreDataStreamSocket&) = delete;
    CoreDataStreamSocket& operator=(const CoreDataStreamSocket&) = delete;

    // Waits for room among the frames in flight, then reads one message per
    // tensor. False when the peer closed between messages or sent the
    // zero-length end marker, and once the client was given up. An input
    // above the limit raises (ERROR, overflow).
    bool frameRead(BasicTensorVector& frame, int* frame_number) override;

    // Queues the result's MessagePack encoding as one message and returns
    // without waiting for the client; the frame number is not sent (the
    // client matches results to frames by order). Dropped once the client
    // was given up.
    void resultWrite(json&& result, int frame_number) override;

    // True once the client was given up or its connection is gone (reset, or
    // shut down both ways); the connection itself is looked at no more than
    // once every few milliseconds.
    bool receiverGone() const override;

    // What the frame's processing builds beyond its inputs was paid as it
    // came when the stream has a weigher (inputBuildWeigherSet): nothing is
    // taken here, and only a build that could never fit one peer's share
    // raises. Else takes room for it (Core/kz_server_document_intake.h,
    // frameBuildRoom) and keeps it with the frame's bytes until its result
    // has left; raises when the client cannot have it now. Nothing without
    // a budget.
    void frameBuildCharge(int frame_number, const FrameBuild& build) override;

    // From now on each frame's build, as weigher tells it from the frame's
    // bytes, is taken from the budget with what the frame costs while it
    // runs, as it arrives (waiting for room as its bytes do). Before the
    // first frame is read.
    void inputBuildWeigherSet(InputBuildWeigher weigher) { m_build_weigher = std::move(weigher); }

    // Waits until every result written so far has left, or the client was
    // given up (at most the write time-out after it last took anything);
    // true when all left.
    bool resultsDrain();

    // The connection, for a server that reports an error on it before or
    // instead of running a job over the stream (after resultsDrain).
    main_protocol::socket_t& socket() { return m_socket; }
    // Its reader, which holds what was received past the last frame read.
    main_protocol::FrameReader& reader() { return m_reader; }

private:
    // Takes a place among the frames in flight; false once the client has gone.
    bool placeWait();
    // Waits up to timeout_ms for bytes (or the end, or an error) on the
    // connection, without reading them; true when there are.
    bool inputWait(double timeout_ms) const;
    // Takes bytes of an input that are arriving from the budget into
    // frame_share, waiting while they do not fit; false once the client is
    // gone (or the server stops).
    bool inputAdmit(size_t bytes, ServerMemoryBudget::Share& frame_share);
    // A frame's result has left (or was dropped): its bytes go back.
    void frameShareRelease();
    // Whether the server stopped and every byte that had arrived by then has
    // been taken (at a frame boundary).
    bool readStopReached();
    // Waits, with no deadline, until the next frame's first byte (or the end
    // of the connection) is there; false once the client has gone.
    bool frameStartWait();
    // Reads the frame's inputs, and takes what the frame costs while it
    // runs (its build's refusal, if it could never fit, in build_refused);
    // false at the end of the stream.
    bool inputsRead(BasicTensorVector& frame, ServerMemoryBudget::Share& frame_share, std::string& build_refused);
    // Reads one input into tensor; its length in *length, 0 at the end of
    // the stream (then false).
    bool inputRead(BasicTensor& tensor, ServerMemoryBudget::Share& frame_share, uint64_t* length);
    // A buffer of the pool for an input of length bytes, its memory taken
    // into frame_share; empty when the pool has none or its memory does not
    // fit at once.
    FrameBuffer spareTake(size_t length, ServerMemoryBudget::Share& frame_share);
    // Adds to a whole frame's share what it costs while it runs besides its
    // input_bytes, and build_bytes for what its processing builds, waiting
    // while that does not fit; false once the client is gone.
    bool runningCostTake(ServerMemoryBudget::Share& frame_share, uint64_t input_bytes, uint64_t build_bytes);
    // What the processing of the frame just read builds beyond its running
    // cost, as the weigher tells it.
    FrameBuildBeyond buildWeigh(const BasicTensorVector& frame) const;
    // Whether a wait for room ends: the client has gone (a stop or an
    // overdue action shuts the connection, which counts as gone).
    bool roomWaitEnds() const;
    // Raises the error of a frame that missed its deadline, if one did.
    void overdueReport() const;
    // The connection's peer in the budget, if the stream has an account.
    const ServerMemoryBudget::Peer* budgetPeer() const
    {
        return m_account ? m_account->budgetPeer().get() : nullptr;
    }

    main_protocol::socket_t m_socket;
    main_protocol::FrameReader m_reader;
    const int m_fd;
    const std::string m_client;  // the client's address, for reports
    const uint64_t m_max_input_bytes;
    const std::shared_ptr<ServerMemoryBudget> m_budget;
    const std::shared_ptr<const ReadStop> m_read_stop;
    const std::shared_ptr<ServerPeerAccounts::Account> m_account;
    // Where the stream ends once the stop was seen: a count of the bytes
    // received on the connection (the reader's count).
    std::optional<uint64_t> m_read_end;
    // What receiverGone last found on the connection, and when it looked
    // (steady clock ticks).
    mutable std::atomic<bool> m_hung_up{false};
    mutable std::atomic<int64_t> m_hang_up_looked{0};
    FrameSlots m_frames_in_flight;
    // Where inputs are read and results encoded; closed with the stream.
    const std::shared_ptr<FrameBufferPool> m_buffers;
    // The budget shares of the frames in flight (with their numbers), oldest
    // first; results leave in frame order.
    struct FrameShare {
        int frame_number;
        ServerMemoryBudget::Share share;
        // Whether its build was weighed as it came, and why it was refused.
        bool build_weighed = false;
        std::string build_refused;
    };
    InputBuildWeigher m_build_weigher;
    std::mutex m_shares_mutex;
    std::deque<FrameShare> m_frame_shares;
    SocketResultWriter m_writer;  // after what it reports to
    int m_frame_counter = 0;
};

}  // namespace KZ
