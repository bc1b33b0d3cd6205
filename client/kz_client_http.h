#pragma once
// The client of the HTTP/WebSocket task API ("http://" addresses). Control
// requests go to the server's "/v1/..." routes over one kept-alive IPv4 HTTP
// connection (up to 3 attempts when no response arrives: a GET each time, a
// POST only while it cannot have reached the server). An answer must begin
// within the connection time-out and then arrive whole within the connection
// time-out; its head may take 64 KiB, its body the message limit
// (Utilities/kz_message_limit.h), an announced length beyond it being refused
// before any of the body is read; an answer cut off so is not asked for
// again. Inference
// runs over one WebSocket stream to "/v1/stream": a JSON configuration
// message first, then one binary message per model input of each frame;
// results come back as MessagePack messages, which the stream's worker thread
// pairs in order with the frame infos and hands to the observer.
//
// Lifetime contract:
// - The observer runs on the stream's worker, with no lock of this client
//   held; it may call dataSend (but cannot wait there for room in the queue)
//   and resultObserve. Replacing the observer is allowed at any time.
// - A failed stream (a result with "success" false, the connection's end, a
//   time-out waiting for a result, a result with no frame outstanding) stays
//   failed until the next openStream:
//   dataSend sends nothing, lastError gives the text. A failed frame of
//   predict fails that call only.
// - A configuration that fails leaves no stream: dataSend then refuses.
// - The destructor waits for outstanding results (each bounded by the
//   inference time-out), then closes the stream; the close waits for the
//   peer at most min(connection time-out, 2 s).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/kz_client.h"

namespace KZ {

class HttpBoundedClient;
class WebSocketClient;

class ClientHttp : public Client {
public:
    // The request method of httpRequest.
    enum class REQ { POST = 0, GET = 1 };

    // Makes no connection: requests and streams connect when they need to.
    ClientHttp(const ServerAddress& address, uint64_t connection_timeout_ms, uint64_t inference_timeout_ms);
    ~ClientHttp() override;

    // Empties list, then one entry per model of the server's zoo, by name.
    void modelzooListGet(std::vector<ModelInfo>& list) override;
    json systemInfo() override;
    // Not offered over HTTP: answers {"result": "not implemented"} without a request.
    json devCtrl(const json& args) override;
    json traceManage(const json& args) override;
    json modelZooManage(const json& args) override;
    bool ping(double sleep_ms, bool quiet) override;
    void openStream(const std::string& model_name, uint64_t frame_queue_depth, const json& model_params) override;
    // Raises when the server refuses; a server that drops the connection as
    // it stops is no failure.
    void shutdown() override;
    json labelDictionary(const std::string& model_name) override;
    void predict(const std::vector<std::vector<char>>& inputs, json& result) override;
    void resultObserve(callback_t observer) override;
    void resultRunObserve(run_observer_t run) override;
    void dataSend(const std::vector<std::vector<char>>& inputs, const std::string& frame_info,
                  const wait_prelude_t& before_wait) override;
    using Client::dataSend;
    void dataEnd() override;
    int32_t outstandingResultsCountGet() override;
    std::string lastError() override;

    // Ends the stream, if any. The frame infos and the last error stay.
    void closeStream();

    // What one HTTP request gave: status, reason phrase and body.
    struct HttpResult {
        int status = 0;
        std::string reason;
        std::string body;
    };

    // One request (attempts as attemptsRun makes them), checked:
    // raises on a transport failure (CRITICAL) or a status outside 200..299
    // (ERROR), both id 8.
    HttpResult httpRequest(REQ method, const std::string& path, const std::string& body,
                           const std::string& content_type);

private:
    // The outcome of one request, or of the attempts of one: a response, or
    // the text of the failure of the last attempt, with whether that request
    // cannot have reached the server (unsent), went out whole with no
    // response (dropped), or had its answer cut off at a bound (refused).
    struct Attempt {
        bool responded = false;
        bool unsent = false;
        bool dropped = false;
        bool refused = false;
        std::string failure;
        HttpResult result;
    };

    // One request, its answer held to the bounds above; with an interruption
    // check installed on the calling thread (Utilities/kz_wait_interruption.h)
    // the wait for it is interruptible.
    Attempt requestRun(REQ method, const std::string& path, const std::string& body, const std::string& content_type);
    // Runs send on a thread of its own and waits for it interruptibly; an
    // interruption stops the request under way.
    void interruptibleSend(const std::function<void()>& send);
    // Up to 3 attempts while no response arrives; a POST goes again only when
    // it cannot have reached the server (no connection, its writing failed),
    // since it may change the server's state.
    Attempt attemptsRun(REQ method, const std::string& path, const std::string& body, const std::string& content_type);
    HttpResult checkHttpResult(const Attempt& attempt, const std::string& path);
    // The request (args, when given, as a JSON body) and its parsed reply.
    json jsonRequest(REQ method, const std::string& path, const json* args);
    // With the State lock held: true once at most bound frames are
    // outstanding, false once the stream has failed; raises when no result
    // arrives within the inference time-out.
    // before_wait (when set) runs before the first wait.
    bool waitFor(uint64_t bound, std::unique_lock<std::mutex>& lock, const wait_prelude_t& before_wait = {});
    [[noreturn]] void timeoutRecordAndRaise(std::unique_lock<std::mutex>& lock, uint64_t count);
    void resultAdapt(const std::vector<std::uint8_t>& message);
    // Records text as the stream's error unless it failed already, wakes the
    // waiters and releases the State lock.
    void protocolErrorRecord(std::unique_lock<std::mutex>& lock, const std::string& text);
    void streamEnded(WebSocketClient* stream, uint64_t generation);
    // The stream's run of results begins or ends (on its worker).
    void runNote(bool begins);

    ServerAddress m_address;
    uint64_t m_frame_queue_depth = 0;
    uint64_t m_connection_timeout_ms;
    uint64_t m_inference_timeout_ms;
    std::unique_ptr<HttpBoundedClient> m_http;
    std::mutex m_state_lock;
    callback_t m_observer;
    run_observer_t m_run_observer;
    run_observer_t m_run_active;  // the run under way; only the stream's worker touches it
    std::deque<std::string> m_frame_infos;
    std::string m_last_error;
    // Names the current stream, so that a replaced one cannot record its end.
    uint64_t m_stream_generation = 0;
    // The last error is a failed result's text (the stream itself is sound).
    bool m_last_error_is_result = false;
    std::condition_variable m_result_condition;
    // Last, so that it goes first: its worker calls into the members above.
    std::unique_ptr<WebSocketClient> m_stream;
};

}  // namespace KZ
