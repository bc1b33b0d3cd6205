#include "client/kz_client_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_message_limit.h"
#include "Utilities/kz_wait_interruption.h"
#include "client/kz_client_message_decode.h"
#include "client/kz_client_trace.h"
#include "client/kz_http_bounded_client.h"
#include "client/kz_websocket_client.h"

namespace KZ {

namespace {

constexpr int kRequestAttempts = 3;
constexpr const char* kJsonContentType = "application/json";
// Longest single wait: far beyond any practical time-out.
constexpr uint64_t kLongestWaitMs = uint64_t(100) * 365 * 24 * 3600 * 1000;

// The client whose result observer runs on this thread, if any: that thread
// delivers the client's results, so it must never wait for them.
thread_local const ClientHttp* t_observing_client = nullptr;

class ObservingScope {
public:
    explicit ObservingScope(const ClientHttp* client) : m_previous(t_observing_client) { t_observing_client = client; }
    ~ObservingScope() { t_observing_client = m_previous; }
    ObservingScope(const ObservingScope&) = delete;
    ObservingScope& operator=(const ObservingScope&) = delete;

private:
    const ClientHttp* m_previous;
};

// Text as one path segment: every byte but the unreserved ones of RFC 3986
// becomes %XX, so "/", "?", "#", "%" and spaces stay inside the segment.
std::string segmentEncode(const std::string& text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return encoded;
}

// The milliseconds as "%f" writes them (0 gives "0.000000").
std::string millisecondsText(double ms)
{
    char text[512];
    std::snprintf(text, sizeof text, "%f", ms);
    return text;
}

}  // namespace

ClientHttp::ClientHttp(const ServerAddress& address, uint64_t connection_timeout_ms, uint64_t inference_timeout_ms)
    : m_address(address), m_connection_timeout_ms(connection_timeout_ms), m_inference_timeout_ms(inference_timeout_ms)
{
    clientRegistrationsEnsure();
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::constructor");
    m_http = std::make_unique<HttpBoundedClient>(m_address.host, static_cast<int>(m_address.port));
    m_http->set_keep_alive(true);
    m_http->set_address_family(AF_INET);
    // A request's header and body may leave in two writes: without this the
    // body waits for the server's delayed ack on a kept-alive connection.
    m_http->set_tcp_nodelay(true);
    // Paths are encoded here, segment by segment; the library must not encode them again.
    m_http->set_url_encode(false);
    const uint64_t timeout_ms = std::min(m_connection_timeout_ms, kLongestWaitMs);
    const auto seconds = static_cast<time_t>(timeout_ms / 1000);
    const auto microseconds = static_cast<time_t>((timeout_ms % 1000) * 1000);
    m_http->set_connection_timeout(seconds, microseconds);
    m_http->set_read_timeout(seconds, microseconds);
    m_http->set_write_timeout(seconds, microseconds);
}

ClientHttp::~ClientHttp()
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::destructor");
    try {
        dataEnd();
    } catch (...) {
    }
    try {
        closeStream();
    } catch (...) {
    }
}

ClientHttp::Attempt ClientHttp::requestRun(REQ method, const std::string& path, const std::string& body,
                                          const std::string& content_type)
{
    httplib::Request request;
    request.method = method == REQ::GET ? "GET" : "POST";
    request.path = path;
    if (method == REQ::POST) {
        request.body = body;
        if (!content_type.empty()) {
            request.headers.emplace("Content-Type", content_type);
        }
    }
    HttpBoundedClient::Bounds bounds;
    bounds.head_bytes = HttpBoundedClient::kHeadBytes;
    bounds.body_bytes = static_cast<size_t>(std::min<uint64_t>(messageBytesLimit(), SIZE_MAX));
    bounds.begin_within = std::chrono::milliseconds(std::min(m_connection_timeout_ms, kLongestWaitMs));
    bounds.whole_within = bounds.begin_within;
    HttpBoundedClient::Answer answer(bounds);
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    bool answered = false;
    const auto send = [&] { answered = m_http->sendBounded(request, response, error, answer); };
    if (!WaitInterruption::installed()) {
        send();
    } else {
        interruptibleSend(send);
    }
    Attempt attempt;
    if (answered) {
        attempt.responded = true;
        attempt.result = HttpResult{response.status, response.reason, std::move(answer.body)};
        return attempt;
    }
    attempt.refused = !answer.refusal.empty();
    attempt.failure = attempt.refused ? answer.refusal : httplib::to_string(error);
    attempt.unsent = error == httplib::Error::Connection || error == httplib::Error::ConnectionTimeout ||
                     error == httplib::Error::BindIPAddress || error == httplib::Error::Write;
    // Read: the request went out whole, and the connection went before an answer.
    attempt.dropped = error == httplib::Error::Read && !attempt.refused;
    return attempt;
}

void ClientHttp::interruptibleSend(const std::function<void()>& send)
{
    // The HTTP library waits in one piece: the request runs on a thread of
    // its own, and an interruption of the wait for it stops the request.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
    std::thread requester([&] {
        try {
            send();
        } catch (...) {
            failure = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_all();
    });
    const auto requestEnd = [this, &requester] {
        m_http->stop();
        if (requester.joinable()) {
            requester.join();
        }
    };
    try {
        // A caller that parks for good at the program's exit ends the request first.
        const WaitInterruption::OwnThreads own(requestEnd);
        std::unique_lock<std::mutex> lock(mutex);
        WaitInterruption::wait(finished, lock, WaitInterruption::Clock::time_point::max(), [&done] { return done; });
    } catch (...) {
        requestEnd();
        throw;
    }
    requester.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

ClientHttp::Attempt ClientHttp::attemptsRun(REQ method, const std::string& path, const std::string& body,
                                            const std::string& content_type)
{
    // A request goes again only when it cannot have reached the server (no
    // connection, or its writing failed: the server has no whole request),
    // or when it is a GET, which changes nothing there. A POST that went out
    // whole may have been carried out although no answer came.
    // (A kept-alive connection the server closed while it sat idle is found
    // closed by the HTTP library before the request is written, and replaced.)
    // An answer cut off at a bound is not asked for again: the server would
    // send the same.
    Attempt attempt;
    for (int n = 0; n < kRequestAttempts; ++n) {
        attempt = requestRun(method, path, body, content_type);
        if (attempt.responded || attempt.refused || (!attempt.unsent && method != REQ::GET)) {
            break;
        }
    }
    return attempt;
}

ClientHttp::HttpResult ClientHttp::checkHttpResult(const Attempt& attempt, const std::string& path)
{
    const std::string context = "Error sending HTTP request '" + path + "' to " + m_address.toString() + ": ";
    if (!attempt.responded) {
        KZ_ERROR_ADD(CRITICAL, ERR_OPERATION_FAILED, context + attempt.failure);
    }
    const HttpResult& result = attempt.result;
    if (result.status < 200 || result.status > 299) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                     context + result.reason + "(" + std::to_string(result.status) + ") " + result.body);
    }
    return result;
}

ClientHttp::HttpResult ClientHttp::httpRequest(REQ method, const std::string& path, const std::string& body,
                                               const std::string& content_type)
{
    return checkHttpResult(attemptsRun(method, path, body, content_type), path);
}

Client::json ClientHttp::jsonRequest(REQ method, const std::string& path, const json* args)
{
    const HttpResult result = args == nullptr ? httpRequest(method, path, std::string(), std::string())
                                              : httpRequest(method, path, args->dump(), kJsonContentType);
    return clientMessageDecode(result.body, DocumentEncoding::Json, "An HTTP answer", m_address.toString());
}

void ClientHttp::modelzooListGet(std::vector<ModelInfo>& list)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::modelzooListGet");
    json reply = jsonRequest(REQ::GET, "/v1/modelzoo", nullptr);
    list.clear();
    // A JSON object keeps its members in ascending key order. Each document
    // is taken over, not copied: the list is not held twice.
    for (auto member : reply.items()) {
        ModelInfo info;
        info.name = member.key();
        info.extended_params = ModelParams<ModelParamsWriteAccess>(std::move(member.value()));
        list.push_back(std::move(info));
    }
}

Client::json ClientHttp::systemInfo()
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::systemInfo");
    return jsonRequest(REQ::GET, "/v1/system_info", nullptr);
}

Client::json ClientHttp::devCtrl(const json& /*args*/)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::devCtrl");
    return json{{"result", "not implemented"}};
}

Client::json ClientHttp::traceManage(const json& args)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::traceManage");
    return jsonRequest(REQ::POST, "/v1/trace_manage", &args);
}

Client::json ClientHttp::modelZooManage(const json& args)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::modelZooManage");
    return jsonRequest(REQ::POST, "/v1/zoo_manage", &args);
}

bool ClientHttp::ping(double sleep_ms, bool quiet)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::ping");
    try {
        httpRequest(REQ::POST, "/v1/sleep/" + millisecondsText(sleep_ms), std::string(), std::string());
        return true;
    } catch (...) {
        if (quiet) {
            return false;
        }
        throw;
    }
}

void ClientHttp::shutdown()
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::shutdown");
    httpRequest(REQ::POST, "/v1/sleep/0", std::string(), std::string());
    const std::string path = "/v1/shutdown";
    const Attempt attempt = attemptsRun(REQ::POST, path, std::string(), std::string());
    if (!attempt.responded && attempt.dropped) {
        // The server took the request and went down before answering.
        return;
    }
    checkHttpResult(attempt, path);
}

Client::json ClientHttp::labelDictionary(const std::string& model_name)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::labelDictionary");
    return jsonRequest(REQ::GET, "/v1/label_dictionary/" + segmentEncode(model_name), nullptr);
}

void ClientHttp::openStream(const std::string& model_name, uint64_t frame_queue_depth, const json& model_params)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::openStream");
    m_frame_queue_depth = frame_queue_depth;
    closeStream();

    ModelParams<ModelParamsWriteAccess> config(model_params.is_null() ? json::object() : model_params);
    config.paramSet("DEVICE", "DeviceTimeout_ms", static_cast<double>(m_inference_timeout_ms), 0);
    const std::string message = json{{"name", model_name}, {"config", config.documentGet()}}.dump();

    // The stream becomes this client's only once the server took the
    // configuration: a failed one is closed here and leaves no stream.
    const std::string url = "ws://" + m_address.host + ":" + std::to_string(m_address.port) + "/v1/stream";
    auto stream = std::make_unique<WebSocketClient>(url, m_connection_timeout_ms);
    const int exchange_timeout_ms = static_cast<int>(std::min<uint64_t>(m_connection_timeout_ms, INT_MAX));
    const json reply = clientMessageDecode(stream->textSendReceive(message, exchange_timeout_ms),
                                           DocumentEncoding::MessagePack, "A configuration reply", m_address.toString());
    JsonHelper::errorCheck(reply, "Error configuring model " + model_name + " on AI server " + m_address.toString(),
                           true);

    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_state_lock);
        m_last_error.clear();
        m_last_error_is_result = false;
        generation = ++m_stream_generation;
    }
    WebSocketClient* const raw = stream.get();
    m_stream = std::move(stream);
    m_stream->endObserve([this, raw, generation] { streamEnded(raw, generation); });
    m_stream->runObserve([this](bool begins) { runNote(begins); });
    // Results are always counted off, with or without an observer.
    m_stream->callbackSet([this](const std::vector<std::uint8_t>& bytes) { resultAdapt(bytes); });
}

void ClientHttp::closeStream()
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::closeStream");
    std::unique_ptr<WebSocketClient> stream = std::move(m_stream);
    {
        std::lock_guard<std::mutex> lock(m_state_lock);
        ++m_stream_generation;
        // No result can come for frames of a closed stream: nobody waits for them.
        m_frame_infos.clear();
        m_result_condition.notify_all();
    }
    stream.reset();
}

void ClientHttp::streamEnded(WebSocketClient* stream, uint64_t generation)
{
    std::string text;
    try {
        stream->workerOutcomeCheck();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "WebSocket: the stream ended with an unknown error";
    }
    std::lock_guard<std::mutex> lock(m_state_lock);
    if (generation == m_stream_generation && !text.empty()) {
        m_last_error = text;
        m_last_error_is_result = false;
    }
    m_result_condition.notify_all();
}

void ClientHttp::resultAdapt(const std::vector<std::uint8_t>& bytes)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlDetailed, "TessaroHttp::callback_adapter");
    const json result =
        clientMessageDecode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                            DocumentEncoding::MessagePack, "A result", m_address.toString());
    const std::string error = JsonHelper::errorCheck(result, std::string(), false);
    std::unique_lock<std::mutex> lock(m_state_lock);
    if (m_frame_infos.empty()) {
        // More results than frames in flight: nothing can be paired any more.
        protocolErrorRecord(lock, "Protocol error: AI server '" + m_address.toString() +
                                      "' sent a result with no frame outstanding");
        return;
    }
    const std::string frame_info = m_frame_infos.front();
    const bool was_healthy = m_last_error.empty();
    if (!error.empty()) {
        m_last_error = error;
        m_last_error_is_result = true;
    }
    // After a failure the results are counted off but reach nobody.
    if (was_healthy) {
        callback_t observer = m_observer;
        lock.unlock();
        if (observer) {
            const ObservingScope observing(this);
            try {
                observer(result, frame_info);
            } catch (...) {
                // The observer's failure is its own: the stream goes on.
            }
        }
        // Dropped before the lock is taken again: the last share of an
        // observer may need locks of its own to go.
        observer = nullptr;
        lock.lock();
    }
    if (!m_frame_infos.empty()) {
        m_frame_infos.pop_front();
    }
    m_result_condition.notify_all();
}

void ClientHttp::protocolErrorRecord(std::unique_lock<std::mutex>& lock, const std::string& text)
{
    std::string recorded;
    try {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, text);
    } catch (const KZException& error) {
        recorded = error.what();
    }
    // The first failure stays the stream's error.
    if (m_last_error.empty()) {
        m_last_error = recorded;
        m_last_error_is_result = false;
    }
    m_result_condition.notify_all();
    lock.unlock();
}

void ClientHttp::runNote(bool begins)
{
    if (begins) {
        {
            std::lock_guard<std::mutex> lock(m_state_lock);
            m_run_active = m_run_observer;
        }
        if (m_run_active) {
            m_run_active(true);
        }
        return;
    }
    const run_observer_t run = std::move(m_run_active);
    m_run_active = nullptr;
    if (run) {
        run(false);
    }
}

void ClientHttp::resultRunObserve(run_observer_t run)
{
    std::lock_guard<std::mutex> lock(m_state_lock);
    m_run_observer = std::move(run);
}

void ClientHttp::resultObserve(callback_t observer)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::resultObserve");
    {
        std::lock_guard<std::mutex> lock(m_state_lock);
        std::swap(m_observer, observer);
    }
    // The one replaced goes with no lock held.
}

void ClientHttp::timeoutRecordAndRaise(std::unique_lock<std::mutex>& lock, uint64_t count)
{
    const std::string text = "Timeout " + std::to_string(m_inference_timeout_ms) +
                             " ms waiting for inference completion on AI server '" + m_address.toString() +
                             " (current queue size is " + std::to_string(count) + ")";
    try {
        KZ_ERROR_ADD(CRITICAL, ERR_TIMEOUT, text);
    } catch (const KZException& error) {
        // The stream counts as failed from here on: later frames send nothing.
        m_last_error = error.what();
        m_last_error_is_result = false;
        lock.unlock();
        throw;
    }
    std::terminate();  // errorAdd always raises
}

bool ClientHttp::waitFor(uint64_t bound, std::unique_lock<std::mutex>& lock, const wait_prelude_t& before_wait)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlDetailed, "TessaroHttp::waitFor");
    uint64_t count = m_frame_infos.size();
    if (count <= bound || !m_last_error.empty()) {
        return m_last_error.empty();
    }
    if (t_observing_client == this) {
        lock.unlock();
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     "the result observer cannot wait for results of its own stream (" + std::to_string(count) +
                         " outstanding)");
    }
    const auto progress = [this, &count] { return m_frame_infos.size() < count || !m_last_error.empty(); };
    if (before_wait) {
        before_wait();
    }
    for (;;) {
        // An interruption (the calling thread's check raising) leaves the lock released.
        const auto deadline = m_inference_timeout_ms == 0
                                  ? WaitInterruption::Clock::time_point::max()
                                  : WaitInterruption::Clock::now() +
                                        std::chrono::milliseconds(std::min(m_inference_timeout_ms, kLongestWaitMs));
        const bool woken = WaitInterruption::wait(m_result_condition, lock, deadline, progress);
        if (!m_last_error.empty()) {
            return false;
        }
        if (!woken) {
            timeoutRecordAndRaise(lock, count);
        }
        // A result arrived: the time-out bounds the wait for the next one.
        count = m_frame_infos.size();
        if (count <= bound) {
            return true;
        }
    }
}

void ClientHttp::dataSend(const std::vector<std::vector<char>>& inputs, const std::string& frame_info,
                          const wait_prelude_t& before_wait)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlDetailed, "TessaroHttp::dataSend");
    if (!m_stream) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE, "dataSend: socket was not opened");
    }
    {
        std::unique_lock<std::mutex> lock(m_state_lock);
        if (!m_observer) {
            lock.unlock();
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE, "dataSend: observation callback is not installed");
        }
        lock.unlock();
        frameInputsCheck(inputs, "dataSend");
        lock.lock();
        // Depth 0 wraps to the largest bound: no wait at all.
        if (!waitFor(m_frame_queue_depth - 1, lock, before_wait)) {
            return;
        }
        // The frame info and the frame's messages are queued as one unit
        // (queuing a message never waits for the peer), so that concurrent
        // senders never pair a result with another frame's info.
        m_frame_infos.push_back(frame_info);
        try {
            for (const std::vector<char>& input : inputs) {
                m_stream->binarySend(input.data(), input.size());
            }
        } catch (...) {
            // The frame never went out whole: no result is due for it.
            m_frame_infos.pop_back();
            m_result_condition.notify_all();
            throw;
        }
    }
}

void ClientHttp::dataEnd()
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::dataEnd");
    std::unique_lock<std::mutex> lock(m_state_lock);
    waitFor(0, lock);
}

void ClientHttp::predict(const std::vector<std::vector<char>>& inputs, json& result)
{
    KZ_TRACE_SCOPE(TessaroHttp, KZTrace::lvlBasic, "TessaroHttp::predict::vector");
    {
        std::unique_lock<std::mutex> lock(m_state_lock);
        if (m_observer) {
            lock.unlock();
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                         "cannot perform single-frame inference: client was configured for streaming inference");
        }
    }
    // Shared with the observer: a result that comes after a time-out finds it still alive.
    const auto received = std::make_shared<json>();
    resultObserve([received](const json& answer, const std::string&) { *received = answer; });
    struct ObserverRemoval {
        ClientHttp& client;
        ~ObserverRemoval()
        {
            try {
                client.resultObserve(nullptr);
            } catch (...) {
            }
        }
    } removal{*this};

    frameInputsCheck(inputs, "predict");
    dataSend(inputs, std::string());
    try {
        dataEnd();
    } catch (const WaitInterrupted&) {
        // The frame's result would answer the next frame: the stream goes.
        closeStream();
        throw;
    }
    std::string error;
    {
        std::lock_guard<std::mutex> lock(m_state_lock);
        error = m_last_error;
        // A failed frame fails this call only: the stream itself still serves.
        if (m_last_error_is_result) {
            m_last_error.clear();
            m_last_error_is_result = false;
        }
    }
    if (!error.empty()) {
        throw KZException(error, ERR_OPERATION_FAILED, ERROR);
    }
    result = *received;
}

int32_t ClientHttp::outstandingResultsCountGet()
{
    std::lock_guard<std::mutex> lock(m_state_lock);
    return static_cast<int32_t>(std::min<size_t>(m_frame_infos.size(), INT32_MAX));
}

std::string ClientHttp::lastError()
{
    std::lock_guard<std::mutex> lock(m_state_lock);
    return m_last_error;
}

}  // namespace KZ
