#pragma once
// The WebSocket inference streams of the HTTP task server: one stream per
// connection. The first text message names the model (and may override its
// parameters); then every binary message is one model input, and a frame is
// forwarded once it has one message per input. A text message after the
// configuration is answered with an error in frame order; its bytes are
// dropped as they arrive, never kept. Results go back as binary
// MessagePack messages in frame order; every error, before configuration
// too, goes back as a binary MessagePack message.
//
// Flow: a stream has at most its model's queue depth ("FrameQueueDepth") of
// frames in flight (numbered, result not yet out); at that count its session
// reads nothing more until a result frees a place, so the processor's
// forward is never called on a full stream. A refused input drops its whole
// frame: the frame's error result takes its place in the frame order and the
// frame's other inputs are dropped.
//
// Closing: when the connection ends, no more frames are taken; the processor
// is finished on one of a few finisher threads (StreamFinishers), never an
// I/O thread, as soon as every frame in flight has its result, and the
// session sends its close frame after those results.
// Once the connection is lost (the client went without a close frame) or the
// server stops, nobody takes results: frames not yet run are dropped.
//
// Stopping: goAway ends reading on every stream as a client's close would,
// so that results ready within the grace still go out, followed by a close
// frame 1001 (going away); then frames not yet run are dropped and the
// connections still open are cut off.
//
// Threads: a stream's messages are handled on its session's stream context,
// which other streams share, except a configuration, which may take long (a
// cloud download, a device another process holds): it runs on one of the
// HTTP server's workers while the session reads nothing, so it stalls only
// its own stream.
//
// Locks: the table lock guards only finding, adding and removing states;
// each connection has a lock of its own, held while its messages are
// handled. Results travel from the processor's workers to the connection
// without either lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "Core/kz_server_zoo.h"
#include "Core/kz_stream_finishers.h"
#include "Core/kz_websocket_session.h"

namespace KZ {

class CoreSystem;

class HttpStreamTable {
public:
    // workers: where configurations run (the HTTP server's I/O context),
    // run by threads that end before the table does.
    HttpStreamTable(std::shared_ptr<CoreSystem> core, ModelZooKeeper::ModelZooLocalPtr local_zoo,
                    ModelZooKeeper::ModelZooCloudPtr cloud_zoo, asio::io_context& workers);
    // Finishes every stream still in the table (see clear).
    ~HttpStreamTable();

    HttpStreamTable(const HttpStreamTable&) = delete;
    HttpStreamTable& operator=(const HttpStreamTable&) = delete;

    // Starts the session (see WebSocketSession::start) as a fresh,
    // unconfigured stream of this table. The table outlives every call of
    // the session's handlers: the server stops the stream contexts before
    // it drops the table.
    void open(const std::shared_ptr<WebSocketSession>& session, std::string handshake_answer,
              std::chrono::milliseconds deadline);

    // The server stops: every stream stops reading and gets up to grace for
    // the results of its frames in flight; then the frames not yet run are
    // dropped and connections still open are cut off. Streams opened
    // meanwhile go away at once. Waits; not on a stream context's thread.
    void goAway(std::chrono::milliseconds grace);

    // The server stops: from now on the frames of every stream that have
    // not begun to run are dropped. Any thread.
    void stopping();

    // Removes every stream (after stopping); a configured stream's processor
    // is finished first, which waits for the frames that run; waits for the
    // streams being closed in the background too.
    void clear();

    class ConnState;

private:
    void configureAway(const std::shared_ptr<ConnState>& state, std::shared_ptr<WebSocketSession> session,
                       std::string&& text, ServerMemoryBudget::Share&& share);
    void closed(const WebSocketSession* session);
    // The stream's connection has ended: its processor is finished, then
    // done runs.
    void closing(const std::shared_ptr<ConnState>& state, std::function<void()> done);
    void sessionEnded(const WebSocketSession* session);
    // The sessions whose socket is still open.
    std::vector<std::shared_ptr<WebSocketSession>> sessionsOpen();
    // Waits (table lock held) until every session has ended or the deadline
    // passes.
    void sessionsEndWait(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<CoreSystem> m_core;
    ModelZooKeeper::ModelZooLocalPtr m_local_zoo;
    ModelZooKeeper::ModelZooCloudPtr m_cloud_zoo;
    asio::io_context& m_workers;
    // Set by stopping; the streams' result writers hold it.
    const std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
    std::mutex m_table_mutex;
    std::condition_variable m_changed;  // a session ended
    std::map<const WebSocketSession*, std::shared_ptr<ConnState>> m_table;
    // Sessions whose socket is still open, for stopping.
    std::map<const WebSocketSession*, std::weak_ptr<WebSocketSession>> m_sessions;
    bool m_going_away = false;  // set by goAway
    // Where closed streams are finished; last, so that its threads are
    // joined before the rest of the table goes.
    StreamFinishers m_finishers;
};

}  // namespace KZ
