#pragma once
// The WebSocket inference streams of the HTTP task server: one stream per
// connection. The first text message names the model (and may override its
// parameters); then every binary message is one model input, and a frame is
// forwarded once it has one message per input. Results go back as binary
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
// is finished on a thread of its own (never an I/O thread), and the session
// sends its close frame once the results of the frames in flight are out.
// Once the connection is lost (the client went without a close frame) or the
// server stops, nobody takes results: frames not yet run are dropped.
//
// Locks: the table lock guards only finding, adding and removing states;
// each connection has a lock of its own, held while its messages are
// handled, so a slow configuration stalls only that stream. Results travel
// from the processor's workers to the connection without either lock.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "Core/kz_job_threads.h"
#include "Core/kz_server_zoo.h"
#include "Core/kz_websocket_session.h"

namespace KZ {

class CoreSystem;

class HttpStreamTable {
public:
    HttpStreamTable(std::shared_ptr<CoreSystem> core, ModelZooKeeper::ModelZooLocalPtr local_zoo,
                    ModelZooKeeper::ModelZooCloudPtr cloud_zoo);
    // Finishes every stream still in the table (see clear).
    ~HttpStreamTable();

    HttpStreamTable(const HttpStreamTable&) = delete;
    HttpStreamTable& operator=(const HttpStreamTable&) = delete;

    // A fresh, unconfigured stream for the session; the returned handlers
    // serve it (they keep the table alive).
    WebSocketSession::Handlers attach(const std::shared_ptr<WebSocketSession>& session);

    // The server stops: from now on the frames of every stream that have
    // not begun to run are dropped. Any thread.
    void stopping();

    // Removes every stream (after stopping); a configured stream's processor
    // is finished first, which waits for the frames that run; waits for the
    // streams being finished in the background too.
    void clear();

    class ConnState;

private:
    void closed(const WebSocketSession* session);

    std::shared_ptr<CoreSystem> m_core;
    ModelZooKeeper::ModelZooLocalPtr m_local_zoo;
    ModelZooKeeper::ModelZooCloudPtr m_cloud_zoo;
    // Set by stopping; the streams' result writers hold it.
    const std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
    std::mutex m_table_mutex;
    std::map<const WebSocketSession*, std::shared_ptr<ConnState>> m_table;
    // Where closed streams are finished; after the table's state, so that
    // it is joined first.
    JobThreads m_finishers;
};

}  // namespace KZ
