#include "client/kz_client_asio.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Utilities/kz_client_structs.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_message_limit.h"
#include "Utilities/kz_thread_name.h"
#include "Utilities/kz_wait_interruption.h"
#include "client/kz_client_frame_write.h"
#include "client/kz_client_message_decode.h"
#include "client/kz_client_trace.h"
#include "server/kz_socket_detail.h"

namespace KZ {

namespace {

constexpr int32_t kConnectAttempts = 3;
// Longest time the end-of-stream message may take to leave when a stream closes.
constexpr uint64_t kEndMessageMs = 500;
// Longest single wait (see waitOf): far beyond any practical time-out.
constexpr uint64_t kLongestWaitMs = uint64_t(100) * 365 * 24 * 3600 * 1000;

std::chrono::milliseconds waitOf(uint64_t ms)
{
    return std::chrono::milliseconds(std::min(ms, kLongestWaitMs));
}

// The end of a wait of ms (0: no bound) from now.
WaitInterruption::Clock::time_point deadlineOf(uint64_t ms)
{
    return ms == 0 ? WaitInterruption::Clock::time_point::max() : WaitInterruption::Clock::now() + waitOf(ms);
}

void restartIfStopped(asio::io_context& context)
{
    if (context.stopped()) {
        context.restart();
    }
}

// "ip:port" of the socket's peer, or the configured address once it is gone.
std::string peerText(const main_protocol::socket_t& socket, const ServerAddress& fallback)
{
    asio::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) {
        return fallback.host + ":" + std::to_string(fallback.port);
    }
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Requests that change nothing on the server: serving one twice does no harm.
bool commandIsReadOnly(const Client::json& request)
{
    static const char* const kReadOnly[] = {"system_info", "modelzoo", "label_dictionary", "sleep"};
    const auto op = request.find("op");
    if (op == request.end() || !op->is_string()) {
        return false;
    }
    const std::string& name = op->get_ref<const std::string&>();
    return std::any_of(std::begin(kReadOnly), std::end(kReadOnly), [&name](const char* each) { return name == each; });
}

void socketDrop(main_protocol::socket_t& socket)
{
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

ClientAsio::ClientAsio(const ServerAddress& address, uint64_t connection_timeout_ms, uint64_t inference_timeout_ms)
    : m_stream(m_stream_io),
      m_command(m_command_io),
      m_address(address),
      m_connection_timeout_ms(connection_timeout_ms),
      m_inference_timeout_ms(inference_timeout_ms),
      m_max_message_bytes(messageBytesLimit())
{
    clientRegistrationsEnsure();
    m_incoming = MessageBuffer(m_max_message_bytes);
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::constructor");
    m_command = main_protocol::socket_connect(m_command_io, m_address.host, m_address.port, connectSeconds(),
                                              kConnectAttempts);
}

ClientAsio::~ClientAsio()
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::destructor");
    try {
        if (m_receive_thread.joinable()) {
            dataEnd();
        }
    } catch (...) {
    }
    try {
        closeStream();
    } catch (...) {
    }
    socketDrop(m_command);
    m_stream_io.stop();
    m_command_io.stop();
    if (m_receive_thread.joinable()) {
        m_receive_thread.join();
    }
}

uint64_t ClientAsio::connectSeconds() const
{
    // Whole seconds, and never "no bound": a time-out under 1 s counts as 1 s.
    return std::max<uint64_t>(1, m_connection_timeout_ms / 1000);
}

std::chrono::milliseconds ClientAsio::requestWriteLimit() const
{
    // Never "no bound", as for connecting: a time-out under 1 s counts as 1 s.
    return waitOf(std::max<uint64_t>(1000, m_connection_timeout_ms));
}

std::string ClientAsio::requestTimeoutText(const std::string& peer) const
{
    return "Timeout " + std::to_string(requestWriteLimit().count()) + " ms waiting for AI server '" + peer +
           "' to take a request";
}

std::string ClientAsio::commandPeerText()
{
    return peerText(m_command, m_address);
}

std::string ClientAsio::streamPeerText()
{
    return peerText(m_stream, m_address);
}

ClientAsio::CommandOutcome ClientAsio::commandExchange(const std::string& text, std::vector<char>& payload)
{
    // A failed write leaves the request incomplete on the server's side: it
    // cannot have been served.
    const RequestWrite written = requestWrite(m_command, text, requestWriteLimit());
    if (written.outcome == RequestWrite::Failed) {
        return CommandOutcome::NotSent;
    }
    if (written.outcome == RequestWrite::TimedOut) {
        KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, requestTimeoutText(commandPeerText()));
    }
    asio::error_code ec;
    switch (main_protocol::detail::readWithin(m_command_io, m_command, payload, m_connection_timeout_ms, &ec,
                                              m_max_message_bytes)) {
    case main_protocol::detail::ReadOutcome::Complete:
        return CommandOutcome::Answered;
    case main_protocol::detail::ReadOutcome::Closed:
        return CommandOutcome::Unanswered;
    case main_protocol::detail::ReadOutcome::HeaderTimeout:
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                     "Timeout reading packet header from socket " + main_protocol::detail::peerAddressText(m_command));
    case main_protocol::detail::ReadOutcome::PayloadTimeout:
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                     "Timeout reading packet payload from socket " + main_protocol::detail::peerAddressText(m_command));
    }
    return CommandOutcome::Unanswered;
}

bool ClientAsio::commandConnectionEnded()
{
    // Between exchanges nothing may arrive: readable means the server closed
    // the connection (or sent what nobody asked for), either way it is done.
    pollfd state{m_command.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&state, 1, 0) != 0;
}

void ClientAsio::commandConnect()
{
    socketDrop(m_command);
    m_command = main_protocol::socket_connect(m_command_io, m_address.host, m_address.port, connectSeconds(),
                                              kConnectAttempts);
}

bool ClientAsio::transmitCommand(const std::string& context, const json& request, json& reply)
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlDetailed, "TessaroAsio::transmitCommand");
    std::lock_guard<std::mutex> lock(m_command_mutex);
    const std::string text = JsonHelper::dumpText(messagePrepareJson(request));
    try {
        if (!m_command.is_open() || commandConnectionEnded()) {
            // Never opened, broken off by an earlier exchange (whose reply may
            // still be due on it), or closed by the server (say, after it sat
            // idle): the request goes on a new connection.
            commandConnect();
        }
        std::vector<char> payload;
        CommandOutcome outcome = commandExchange(text, payload);
        // A request the server may have taken whole is sent once more only
        // when serving it twice does no harm.
        if (outcome == CommandOutcome::NotSent ||
            (outcome == CommandOutcome::Unanswered && commandIsReadOnly(request))) {
            commandConnect();
            outcome = commandExchange(text, payload);
        }
        if (outcome != CommandOutcome::Answered || payload.empty()) {
            KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                         context + ": no reply from AI server '" + commandPeerText() +
                             "' (the connection was closed or the reply was empty)");
        }
        reply = clientMessageDecode(std::string_view(payload.data(), payload.size()), DocumentEncoding::Json,
                                    "A control reply", commandPeerText());
    } catch (...) {
        socketDrop(m_command);
        throw;
    }
    if (!reply.is_object()) {
        KZ_ERROR_ADD(ERROR, ERR_VERSION_NOT_SUPPORTED, "Response from server '" + commandPeerText() + "' is incorrect.");
    }
    if (!reply.contains(PROTOCOL_VERSION_TAG)) {
        KZ_ERROR_ADD(ERROR, ERR_VERSION_NOT_SUPPORTED,
                     "AI server protocol version data is missing in response from server '" + commandPeerText() +
                         "'. Please upgrade AI server instance to newer one.");
    }
    JsonHelper::errorCheck(reply, context, true);
    return true;
}

json ClientAsio::controlRequest(const char* op, const char* context, const json& request_extra, const char* reply_key)
{
    json request = {{"op", op}};
    for (const auto& [key, value] : request_extra.items()) {
        request[key] = value;
    }
    json reply;
    transmitCommand(context, request, reply);
    const auto found = reply.find(reply_key);
    // Moved out: a reply may be as large as the listing of a large zoo.
    return found == reply.end() ? json() : std::move(*found);
}

json ClientAsio::systemInfo()
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::systemInfo");
    return controlRequest("system_info", "systemInfo", json::object(), "system_info");
}

json ClientAsio::devCtrl(const json& args)
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::tarnDevCtrl");
    return controlRequest("dev_ctrl", "devCtrl", {{"args", args}}, "dev_ctrl");
}

json ClientAsio::traceManage(const json& args)
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::traceManage");
    return controlRequest("trace_manage", "traceManage", {{"args", args}}, "trace_manage");
}

json ClientAsio::modelZooManage(const json& args)
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::modelZooManage");
    return controlRequest("zoo_manage", "modelZooManage", {{"args", args}}, "zoo_manage");
}

json ClientAsio::labelDictionary(const std::string& model_name)
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::labelDictionary");
    return controlRequest("label_dictionary", "labelDictionary", {{"name", model_name}}, "label_dictionary");
}

void ClientAsio::modelzooListGet(std::vector<ModelInfo>& list)
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::modelzooListGet");
    json zoo = controlRequest("modelzoo", "modelzooListGet", json::object(), "modelzoo");
    if (zoo.is_null() || ((zoo.is_array() || zoo.is_object()) && zoo.empty())) {
        return;
    }
    if (!zoo.is_array()) {
        (void)zoo[0];  // raises the library's type error naming the value's type
    }
    // Every entry is read before any is appended: a malformed one adds nothing.
    // Each entry's text goes once it is parsed: the list is not held twice.
    std::vector<ModelInfo> entries;
    entries.reserve(zoo.size());
    for (json& element : zoo) {
        ModelInfo info;
        info.name = element.at("name").get<std::string>();
        info.extended_params =
            ModelParams<ModelParamsWriteAccess>(element.at("ModelParams").get_ref<const std::string&>());
        element = json();
        entries.push_back(std::move(info));
    }
    for (ModelInfo& entry : entries) {
        list.push_back(std::move(entry));
    }
}

bool ClientAsio::ping(double sleep_ms, bool quiet)
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::ping");
    try {
        json reply;
        transmitCommand("ping", {{"op", "sleep"}, {"sleep_time_ms", sleep_ms}}, reply);
        return true;
    } catch (...) {
        if (quiet) {
            return false;
        }
        throw;
    }
}

void ClientAsio::shutdown()
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::shutdown");
    json reply;
    transmitCommand("shutdown", {{"op", "shutdown"}}, reply);
    // The server accepted: one more connection with the end message wakes its
    // accept loop. A server that already stopped listening, or that resets
    // the wake connection as it goes down, needs no waking: a failure to
    // connect or to write here is no failure of the shutdown.
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::shutdown::socket_connect");
    asio::io_context io;
    main_protocol::socket_t wake(io);
    try {
        wake = main_protocol::socket_connect(io, m_address.host, m_address.port, connectSeconds(), kConnectAttempts);
        main_protocol::write(wake, nullptr, 0, false);
    } catch (const std::exception&) {
        return;
    }
    asio::error_code ignored;
    wake.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    wake.close(ignored);
}

void ClientAsio::openStream(const std::string& model_name, uint64_t frame_queue_depth, const json& model_params)
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::openStream");
    if (m_receive_thread.joinable()) {
        // The receive thread reads the stream connection and runs its context.
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     "openStream: cannot open a stream while result receiving thread is running");
    }
    json request = {{"op", "stream"}, {"name", model_name}};
    if (!model_params.is_null() && !model_params.empty()) {
        if (!model_params.is_object()) {
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "openStream: model parameters must be a JSON object");
        }
        ModelParams<ModelParamsWriteAccess> config(model_params);
        config.paramSet("DEVICE", "DeviceTimeout_ms", static_cast<double>(m_inference_timeout_ms), 0);
        request["config"] = config.documentGet();
    }
    const std::string text = JsonHelper::dumpText(messagePrepareJson(request));
    m_frame_queue_depth = frame_queue_depth;
    main_protocol::socket_t connection(m_stream_io);
    {
        KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::openStream::socket_connect");
        connection = main_protocol::socket_connect(m_stream_io, m_address.host, m_address.port, connectSeconds(),
                                                   kConnectAttempts);
    }
    socketDrop(m_stream);
    m_stream = std::move(connection);
    m_incoming = MessageBuffer(m_max_message_bytes);
    m_result_begun.reset();
    m_stream_peer = streamPeerText();
    RequestWrite written{};
    try {
        written = requestWrite(m_stream, text, requestWriteLimit());
    } catch (...) {
        socketDrop(m_stream);  // interrupted: part of the request may have left
        throw;
    }
    if (written.outcome == RequestWrite::Failed) {
        socketDrop(m_stream);
        main_protocol::detail::socketError(asio::error_code(written.error, asio::system_category()));
    }
    if (written.outcome == RequestWrite::TimedOut) {
        // Part of the request may have left: the connection can carry nothing more.
        socketDrop(m_stream);
        KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, requestTimeoutText(m_stream_peer));
    }
}

void ClientAsio::resultObserve(callback_t observer)
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::resultObserve");
    if (m_receive_thread.joinable()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     "resultObserve: cannot install observation callback while result receiving thread is running");
    }
    m_observer = std::move(observer);
}

void ClientAsio::resultRunObserve(run_observer_t run)
{
    if (m_receive_thread.joinable()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     "resultRunObserve: cannot install the run observer while result receiving thread is running");
    }
    m_run_observer = std::move(run);
}

void ClientAsio::resultReadArm()
{
    if (m_incoming.complete()) {
        // A result is here already (one a server sent ahead of its frame):
        // it is taken on the stream's context, as it would have been read.
        asio::post(m_stream_io, [this] { resultsTake(); });
        return;
    }
    // Whatever arrived is read by one operation of the stream's context, so
    // the receive loop's bounded run is the deadline of every part.
    m_stream.async_read_some(m_incoming.space(),
                             [this](const asio::error_code& ec, size_t count) { resultBytesArrived(ec, count); });
}

void ClientAsio::resultBytesArrived(const asio::error_code& ec, size_t count)
{
    if (ec == asio::error::operation_aborted) {
        return;  // cancelled on purpose: nothing is due any more
    }
    if (ec) {
        resultReadFail(ec);
    }
    m_incoming.arrived(count);
    resultsTake();
}

void ClientAsio::resultReadFail(const asio::error_code& ec)
{
    const size_t held = m_incoming.partialBytes();
    if (held == 0) {
        if (ec == asio::error::eof) {
            KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                         "Connection closed before the incoming packet length from socket " +
                             main_protocol::detail::peerAddressText(m_stream));
        }
        main_protocol::detail::socketError(ec);
    }
    if (held < main_protocol::detail::kHeaderSize) {
        main_protocol::detail::lengthCutShort(m_stream);
    }
    if (ec == asio::error::eof) {
        main_protocol::detail::payloadCutShort(m_stream, held - main_protocol::detail::kHeaderSize,
                                               m_incoming.partialLength());
    }
    main_protocol::detail::socketError(ec);
}

void ClientAsio::dataSend(const std::vector<std::vector<char>>& inputs, const std::string& frame_info,
                          const wait_prelude_t& before_wait)
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlDetailed, "TessaroAsio::dataSend");
    if (!m_stream.is_open()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE, "dataSend: socket was not opened");
    }
    if (!m_observer) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE, "dataSend: observation callback is not installed");
    }
    frameInputsCheck(inputs, "dataSend");
    bool prelude_ran = false;
    const wait_prelude_t prelude = [&prelude_ran, &before_wait] {
        if (!prelude_ran) {
            prelude_ran = true;
            if (before_wait) {
                before_wait();
            }
        }
    };
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Read under the lock: another sender may be starting the receive thread.
        const bool on_receive_thread = std::this_thread::get_id() == m_receive_thread.get_id();
        const auto failed = [this] { return m_stop && !m_last_error.empty(); };
        if (failed()) {
            return;
        }
        if (static_cast<uint64_t>(m_outstanding.load()) >= m_frame_queue_depth) {
            if (on_receive_thread) {
                // Room is made by this very thread: waiting would only time out.
                lock.unlock();
                KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                             "dataSend: the result observer cannot wait for room in the frame queue");
            }
            const auto room = [this] {
                return static_cast<uint64_t>(m_outstanding.load()) < m_frame_queue_depth || m_stop;
            };
            prelude();
            // An interruption leaves before anything of the frame is queued.
            const bool ready = WaitInterruption::wait(m_room_changed, lock, deadlineOf(m_inference_timeout_ms), room);
            if (!ready) {
                lock.unlock();
                KZ_ERROR_ADD(CRITICAL, ERR_TIMEOUT,
                             "Timeout " + std::to_string(m_inference_timeout_ms) +
                                 " ms waiting for space in queue on AI server '" + commandPeerText() +
                                 " (queue depth is " + std::to_string(m_frame_queue_depth) + ")");
            }
            if (failed()) {
                return;
            }
        }
        m_frame_infos.push_back(frame_info);
        const uint64_t ticket = m_send_tickets++;
        if (++m_outstanding == 1) {
            resultReadArm();
        }
        if (!m_receive_thread.joinable()) {
            m_stop = false;
            m_last_error.clear();
        }
        // A frame's messages leave together and in the order the frame infos
        // were queued, so that concurrent senders never mix frames or pair a
        // result with another frame's info.
        if (m_send_turn != ticket) {
            // Not interruptible: the frame holds its place in the send order
            // now, and each sender before it passes the turn on when its
            // write ends, times out or is interrupted.
            prelude();
            m_turn_changed.wait(lock, [this, ticket] { return m_send_turn == ticket; });
        }
    }
    bool sent = false;
    {
        const SendTurnPass pass(*this);
        try {
            sent = frameWrite(m_stream, inputs, prelude, frameWriteLimit());
        } catch (const WaitInterrupted&) {
            // Part of the frame may have left: the stream can carry nothing more.
            streamFail("dataSend: interrupted while the frame was being sent");
            throw;
        }
    }
    if (!sent) {
        // Part of the frame may have left: the stream can carry nothing more.
        const std::string text = sendTimeoutText();
        streamFail(text);
        KZ_ERROR_ADD(CRITICAL, ERR_TIMEOUT, text);
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_receive_thread.joinable()) {
        m_receive_changed.notify_all();
        return;
    }
    try {
        m_receive_thread = ExitJoinedThread([this] { receiveLoop(); }, [this] { exitStop(); });
    } catch (const std::exception& error) {
        // No thread will read the results: the stream can carry nothing more.
        lock.unlock();
        streamFail(std::string("dataSend: no thread to receive results: ") + error.what());
        throw;
    }
}

std::chrono::milliseconds ClientAsio::frameWriteLimit() const
{
    // Zero leaves the write unbounded, as the inference time-out of zero does.
    return m_inference_timeout_ms == 0 ? std::chrono::milliseconds(0) : waitOf(m_inference_timeout_ms);
}

std::string ClientAsio::sendTimeoutText()
{
    return "Timeout " + std::to_string(m_inference_timeout_ms) + " ms waiting for AI server '" + streamPeerText() +
           "' to take a frame";
}

ClientAsio::SendTurnPass::~SendTurnPass()
{
    {
        std::lock_guard<std::mutex> lock(m_client.m_mutex);
        ++m_client.m_send_turn;
    }
    m_client.m_turn_changed.notify_all();
}

void ClientAsio::streamFail(const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_last_error = text;
        m_outstanding = 0;
        m_stop = true;
        m_frame_infos.clear();
    }
    m_room_changed.notify_all();
    m_receive_changed.notify_all();
}

void ClientAsio::exitStop()
{
    {
        // Never answered now: still counted as due, so that the owner can tell
        // how many results the exit kept from it.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_exit_unanswered = m_outstanding.load();
    }
    streamFail("The stream from AI server '" + m_address.host + ":" + std::to_string(m_address.port) +
               "' was ended by the program's exit");
    m_stream_io.stop();
}

void ClientAsio::receiveLoop()
{
    threadNameSet("KZClientReceive");
    while (!m_stop || m_outstanding > 0) {
        std::string failure;
        try {
            try {
                restartIfStopped(m_stream_io);
                if (!streamRun()) {
                    KZ_ERROR_ADD(CRITICAL, ERR_TIMEOUT,
                                 "Timeout " + std::to_string(m_inference_timeout_ms) +
                                     " ms waiting for response from AI server '" + streamPeerText());
                }
            } catch (const KZException& error) {
                if (error.id() == ERR_TIMEOUT && error.type() == CRITICAL) {
                    throw;
                }
                KZ_ERROR_ADD(CRITICAL, ERR_OPERATION_FAILED, error.what());
            } catch (const std::exception& error) {
                KZ_ERROR_ADD(CRITICAL, ERR_OPERATION_FAILED, error.what());
            } catch (...) {
                KZ_ERROR_ADD(CRITICAL, ERR_OPERATION_FAILED, "unknown error while receiving results");
            }
        } catch (const std::exception& report) {
            failure = report.what();
        }
        if (!failure.empty()) {
            streamFail(failure);
            // A read still armed is cancelled, so that no late result reaches
            // the observer after the stream has failed.
            asio::error_code ignored;
            m_stream.cancel(ignored);
            try {
                restartIfStopped(m_stream_io);
                m_stream_io.poll();
            } catch (...) {
            }
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_receive_changed.wait(lock, [this] { return m_outstanding > 0 || m_stop; });
    }
}

bool ClientAsio::streamRun()
{
    if (m_inference_timeout_ms == 0) {
        m_stream_io.run();
        return true;
    }
    // One completion at a time, so that the end of each wait follows the
    // result under way: a trickle of bytes is no progress while the result
    // they belong to stays unfinished past the time-out.
    for (;;) {
        const auto limit = waitOf(m_inference_timeout_ms);
        const auto deadline = m_result_begun ? *m_result_begun + limit : std::chrono::steady_clock::now() + limit;
        if (m_stream_io.run_one_until(deadline) == 0) {
            return m_stream_io.stopped();
        }
    }
}

void ClientAsio::resultBegunNote(bool taken_any)
{
    if (m_incoming.incompleteBytes() == 0) {
        m_result_begun.reset();
    } else if (taken_any || !m_result_begun) {
        m_result_begun = std::chrono::steady_clock::now();
    }
}

void ClientAsio::resultRefuse(uint32_t length)
{
    KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                 "A result of " + std::to_string(length) + " bytes announced by AI server '" + streamPeerText() +
                     "' exceeds the limit of " + std::to_string(m_max_message_bytes) +
                     " bytes (KZ_SERVER_MAX_MESSAGE_BYTES)");
}

void ClientAsio::resultsTake()
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlDetailed, "TessaroAsio::dataReceive");
    // Every complete result due is decoded before any is handed over; a
    // result that cannot be decoded fails the stream after those before it.
    m_taken.clear();
    m_taken_infos.clear();
    m_taken_errors.clear();
    std::exception_ptr failure;
    const size_t due = static_cast<size_t>(std::max(m_outstanding.load(), 0));
    try {
        MessageBuffer::Message message{};
        while (m_taken.size() < due && m_incoming.next(message)) {
            m_taken.push_back(clientMessageDecode(std::string_view(message.data, message.size),
                                                  DocumentEncoding::MessagePack, "A result", streamPeerText()));
            m_taken_errors.push_back(JsonHelper::errorCheck(m_taken.back(), "", false));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    uint32_t announced = 0;
    if (!failure && m_incoming.overlong(announced)) {
        // Refused at its length: no room is ever made for it.
        try {
            resultRefuse(announced);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    resultBegunNote(!m_taken.empty());
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool stopped = false;
        for (size_t index = 0; index < m_taken.size(); ++index) {
            if (m_frame_infos.empty()) {
                m_taken.resize(index);
                lock.unlock();
                try {
                    KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                                 "Protocol error: AI server '" + streamPeerText() +
                                     "' sent a result with no frame outstanding");
                } catch (...) {
                    failure = std::current_exception();
                }
                lock.lock();
                break;
            }
            m_taken_infos.push_back(std::move(m_frame_infos.front()));
            m_frame_infos.pop_front();
            if (!m_taken_errors[index].empty()) {
                m_last_error = m_taken_errors[index];
                m_outstanding = 0;
                m_stop = true;
                m_frame_infos.clear();
                m_taken.resize(index + 1);
                stopped = true;
                break;
            }
            --m_outstanding;
        }
        if (!failure && !stopped && m_outstanding > 0) {
            resultReadArm();
        }
    }
    m_room_changed.notify_all();
    if (m_taken_infos.size() < m_taken.size()) {
        m_taken.resize(m_taken_infos.size());
    }
    if (m_observer) {
        const RunScope run(m_taken.size() > 1 ? &m_run_observer : nullptr);
        for (size_t index = 0; index < m_taken.size(); ++index) {
            try {
                m_observer(m_taken[index], m_taken_infos[index]);
            } catch (...) {
                // The observer's failures are its own; the stream goes on.
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void ClientAsio::dataEnd()
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::dataEnd");
    if (m_receive_thread.joinable() && std::this_thread::get_id() == m_receive_thread.get_id()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE, "dataEnd: cannot be called from the result observer");
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_room_changed.notify_all();
    m_receive_changed.notify_all();
    if (m_receive_thread.joinable() && WaitInterruption::installed()) {
        resultsDueAwait();
    }
    if (m_receive_thread.joinable()) {
        m_receive_thread.join();
    }
}

void ClientAsio::resultsDueAwait()
{
    // The receive thread ends once no result is due (or the stream failed);
    // the wait for that goes in slices the caller can interrupt.
    std::unique_lock<std::mutex> lock(m_mutex);
    try {
        WaitInterruption::wait(m_room_changed, lock, WaitInterruption::Clock::time_point::max(),
                               [this] { return m_outstanding == 0 || !m_last_error.empty(); });
    } catch (...) {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        if (m_outstanding > 0 && m_last_error.empty()) {
            // Still receiving: the streaming period goes on as if dataEnd never came.
            m_stop = false;
            throw;
        }
        // The receive thread is ending by itself; it is joined before the interruption goes on.
        const std::exception_ptr interruption = std::current_exception();
        lock.unlock();
        m_receive_thread.join();
        std::rethrow_exception(interruption);
    }
}

void ClientAsio::predict(const std::vector<std::vector<char>>& inputs, json& result)
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::predict::vector");
    if (!m_stream.is_open()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE, "predict: socket was not opened");
    }
    if (m_receive_thread.joinable()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE, "predict: the stream is in use by dataSend");
    }
    frameInputsCheck(inputs, "predict");
    bool written = false;
    try {
        written = frameWrite(m_stream, inputs, wait_prelude_t(), frameWriteLimit());
    } catch (...) {
        socketDrop(m_stream);  // part of the frame may have left
        throw;
    }
    if (!written) {
        // Part of the frame may have left: the next predict needs a new stream.
        const std::string text = sendTimeoutText();
        socketDrop(m_stream);
        KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, text);
    }
    MessageBuffer::Message message{};
    main_protocol::detail::ReadOutcome outcome;
    try {
        outcome = resultWait(message);
    } catch (...) {
        socketDrop(m_stream);
        throw;
    }
    if (outcome != main_protocol::detail::ReadOutcome::Complete) {
        // A result that comes later must never answer a later frame: the
        // stream is closed, and the next predict needs a new one.
        socketDrop(m_stream);
        if (outcome == main_protocol::detail::ReadOutcome::Closed) {
            KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                         "predict: AI server '" + m_stream_peer + "' closed the stream before sending the result");
        }
        KZ_ERROR_ADD(ERROR, ERR_TIMEOUT,
                     "Timeout " + std::to_string(m_inference_timeout_ms) + " ms waiting for response from AI server '" +
                         m_stream_peer + "'");
    }
    result = clientMessageDecode(std::string_view(message.data, message.size), DocumentEncoding::MessagePack,
                                 "A result", m_stream_peer);
    const std::string error = JsonHelper::errorCheck(result, "", false);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_last_error = error;
    }
    if (!error.empty()) {
        throw KZException(error, ERR_OPERATION_FAILED, ERROR);
    }
}

main_protocol::detail::ReadOutcome ClientAsio::resultWait(MessageBuffer::Message& message)
{
    using main_protocol::detail::ReadOutcome;
    const int descriptor = m_stream.native_handle();
    // The result gets the inference time-out to begin, and once its first
    // byte is here the same again to arrive whole: a trickle ends it as a
    // stall does.
    bool begun = m_incoming.partialBytes() > 0;
    auto deadline = std::chrono::steady_clock::now() + waitOf(m_inference_timeout_ms);
    uint32_t announced = 0;
    while (!m_incoming.next(message)) {
        if (m_incoming.overlong(announced)) {
            resultRefuse(announced);
        }
        if (!begun && m_incoming.partialBytes() > 0) {
            begun = true;
            deadline = std::chrono::steady_clock::now() + waitOf(m_inference_timeout_ms);
        }
        const asio::mutable_buffer space = m_incoming.space();
        const ssize_t count = ::recv(descriptor, space.data(), space.size(), MSG_DONTWAIT);
        if (count > 0) {
            m_incoming.arrived(static_cast<size_t>(count));
            continue;
        }
        const int error = count == 0 ? 0 : errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            const size_t held = m_incoming.partialBytes();
            if (held == 0) {
                return ReadOutcome::Closed;  // the peer closed, or the socket failed, between messages
            }
            resultReadFail(error == 0 ? asio::error_code(asio::error::eof)
                                      : asio::error_code(error, asio::system_category()));
        }
        int wait_ms = -1;
        if (m_inference_timeout_ms != 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                return begun ? ReadOutcome::PayloadTimeout : ReadOutcome::HeaderTimeout;
            }
            wait_ms = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
        }
        if (WaitInterruption::installed()) {
            const int slice_ms = static_cast<int>(WaitInterruption::kSlice.count());
            wait_ms = wait_ms < 0 ? slice_ms : std::min(wait_ms, slice_ms);
        }
        pollfd readable{descriptor, POLLIN, 0};
        const int ready = ::poll(&readable, 1, wait_ms);
        if (ready < 0 && errno != EINTR) {
            main_protocol::detail::socketError(asio::error_code(errno, asio::system_category()));
        }
        if (ready == 0) {
            WaitInterruption::check();  // predict closes the stream when it raises
        }
    }
    return ReadOutcome::Complete;
}

int32_t ClientAsio::outstandingResultsCountGet()
{
    return m_outstanding.load() + m_exit_unanswered.load();
}

std::string ClientAsio::lastError()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last_error;
}

void ClientAsio::closeStream()
{
    KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlBasic, "TessaroAsio::closeStream");
    if (!m_stream.is_open()) {
        return;
    }
    {
        KZ_TRACE_SCOPE(TessaroAsio, KZTrace::lvlDetailed, "TessaroAsio::closeStream : write0");
        main_protocol::write_async(m_stream, nullptr, 0);
    }
    restartIfStopped(m_stream_io);
    // Bounded even without a connection time-out: a peer that stopped reading
    // must not hold the close.
    const uint64_t limit = m_connection_timeout_ms == 0 ? kEndMessageMs : std::min(m_connection_timeout_ms, kEndMessageMs);
    m_stream_io.run_for(waitOf(limit));
    m_stream.shutdown(asio::ip::tcp::socket::shutdown_both);
    m_stream.close();
}

}  // namespace KZ
