// The command loop of one TCP connection and the actions of the commands.
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_label_dict.h"
#include "Core/kz_core_runtime.h"
#include "Core/kz_core_system.h"
#include "Core/kz_data_stream_socket.h"
#include "Core/kz_module_registrations.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Core/kz_resource_allocator.h"
#include "Core/kz_server_answer_text.h"
#include "Core/kz_server_command_admission.h"
#include "Core/kz_server_document_intake.h"
#include "Core/kz_server_item_cost.h"
#include "Core/kz_server_settings.h"
#include "Core/kz_server_zoo.h"
#include "Core/kz_server_zoo_local.h"
#include "Core/kz_task_runner.h"
#include "Core/kz_task_server_asio_impl.h"
#include "Core/kz_task_server_command.h"
#include "Core/kz_task_server_stream_model.h"
#include "Utilities/kz_client_structs.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_json_root_member.h"
#include "Utilities/kz_thread_name.h"
#include "Utilities/kz_trace.h"
#include "server/kz_frame_buffer.h"

namespace KZ {

namespace {

constexpr size_t kNotSent = std::numeric_limits<size_t>::max();

// Commands are small JSON objects; a longer message is refused unread.
constexpr uint64_t kMaxCommandBytes = 4ull * 1024 * 1024;

uint64_t commandLengthLimit()
{
    return std::min(kMaxCommandBytes, ServerSettings::maxMessageBytes());
}

// Whether a command that still needs `needed` more bytes from the kernel can
// no longer get them: its connection was shut (a stop) or reset, or its peer
// ended its sending short of them.
bool commandCannotArrive(int fd, size_t needed)
{
    pollfd state{fd, POLLRDHUP, 0};
    if (::poll(&state, 1, 0) <= 0) {
        return false;
    }
    if ((state.revents & (POLLHUP | POLLERR)) != 0) {
        return true;
    }
    if ((state.revents & POLLRDHUP) != 0) {
        int pending = 0;
        return ::ioctl(fd, FIONREAD, &pending) != 0 || static_cast<size_t>(std::max(pending, 0)) < needed;
    }
    return false;
}

// The text of a successful reply around its one value, as the JSON library
// writes it (keys sorted): the value is written straight in between.
struct Envelope {
    explicit Envelope(const char* key)
    {
        const std::string whole = JsonHelper::dumpText(messagePrepareJson({{"success", true}, {key, nullptr}}));
        const std::string placeholder = "\"" + std::string(key) + "\":null";
        const size_t at = whole.find(placeholder) + placeholder.size() - std::string("null").size();
        before = whole.substr(0, at);
        after = whole.substr(at + std::string("null").size());
    }
    std::string before;
    std::string after;
};

// Whether the client of a command read whole has left: it reset or closed
// its socket (or at least its sending: a client that waits for its answer
// sends nothing meanwhile), or the connection was shut.
bool clientLeft(int fd)
{
    pollfd state{fd, POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

void CoreTaskServerAsioImpl::connectionHandle(main_protocol::socket_t socket, int number,
                                              std::shared_ptr<ConnectionHandle> connection)
{
    // A stream whose frame stops arriving is ended by its read side: its
    // error answer still goes out. One whose client does not take a result
    // held past its share in time, while another peer waits for that place,
    // is given up at once, as one that takes nothing for the write time-out
    // is: its results are dropped and their room comes back.
    connection->account()->overdueActionSet(
        [weak = std::weak_ptr<ConnectionHandle>(connection), number](ServerPeerAccounts::Overdue reason) {
            const auto handle = weak.lock();
            if (!handle) {
                return;
            }
            if (reason == ServerPeerAccounts::Overdue::Frame) {
                handle->shutdownReceiving();
                return;
            }
            KZ_TRACE_POINT_PRINTF(CoreTaskServerAsio, KZTrace::lvlBasic, "CoreTaskServerAsio::result timeout",
                                  "client %d took no result whole within the request time-out while holding more "
                                  "than its share of the memory budget that another peer waits for",
                                  number);
            handle->shutdownBoth();
        });
    // The engine's waits here end once the stopping server gives up on them.
    const ServerWaitsEnd::Scope waits(m_waits_end);
    // Nothing leaves a connection thread: a peer that resets its connection
    // ends that connection only.
    try {
        const std::string address = socket.remote_endpoint().address().to_string();
        KZ_TRACE_SCOPE_PRINTF(CoreTaskServerAsio, KZTrace::lvlBasic, "CoreTaskServerAsio::connectionHandle",
                              "%s, #%d", address.c_str(), number);
        threadNameSet("KZAsioServerHandler");
        // Every message of the connection is read through one reader, which
        // passes to a stream with the socket.
        main_protocol::FrameReader reader;
        while (commandServe(socket, reader, address, *connection)) {
        }
    } catch (const std::exception& error) {
        KZ_TRACE_POINT_PRINTF(CoreTaskServerAsio, KZTrace::lvlBasic, "CoreTaskServerAsio::connectionHandle : ended",
                              "#%d: %s", number, error.what());
    } catch (...) {
        KZ_TRACE_POINT_PRINTF(CoreTaskServerAsio, KZTrace::lvlBasic, "CoreTaskServerAsio::connectionHandle : ended",
                              "#%d: unknown exception", number);
    }
    // After a stream the job has written every result by now.
    connection->shutdownBoth();
    // The connection's slot comes back as its thread ends.
    connection->accountRelease();
}

bool CoreTaskServerAsioImpl::commandServe(main_protocol::socket_t& socket, main_protocol::FrameReader& reader,
                                         const std::string& address, ConnectionHandle& connection)
{
    // The whole command is due within the request limit; an idle connection
    // is closed once it passes (the accept loop watches the deadline). Its
    // waits for room in the budget end at the same deadline by themselves,
    // so that the client is told why; a wait for room other peers hold that
    // moves pushes it back.
    ServerRequestDeadline deadline(std::chrono::steady_clock::now() + ServerSettings::requestTimeout());
    connection.requestDeadlineSet(deadline.due());
    const auto began = std::chrono::system_clock::now();
    json record = {{"remote_ip", address}, {"host", m_host_name}, {"port", m_port.load()}, {"protocol", "asio"}};
    const char* label = "connectionHandle";
    json reply;
    AnswerText answer;  // the reply's text, when the command writes it itself
    bool streamed = false;
    bool unreadable = false;  // the message could not be read whole: the framing is lost
    // A stream request, told from its text before anything else of it is
    // looked at: whatever refuses it, its client gets the stream's failure
    // answer, and what it sends next is never read as a command.
    bool stream_request = false;
    // What the command holds counts in the budget until its answer is out.
    const auto& account = connection.account();
    FrameBuffer message;
    uint32_t size = 0;
    const int fd = socket.native_handle();
    CommandAdmission admission(
        m_budget, account ? account->budgetPeer() : nullptr,
        [&, fd] {
            const size_t taken = message.size() + reader.buffered();
            return commandCannotArrive(fd, size > taken ? size - taken : 0);
        },
        deadline,
        [&connection, &deadline](bool waiting) {
            if (waiting) {
                connection.requestDeadlineClear();  // the wait ends at it by itself, and answers
            } else {
                connection.requestDeadlineSet(deadline.due());
            }
        },
        [fd] { return requestBytesUnread(fd); });
    try {
        try {
            if (!reader.lengthRead(socket, &size, false, commandLengthLimit())) {
                return false;  // the peer closed between commands
            }
            if (size > 0) {
                admission.lengthCheck(size);
                // The whole command's room is taken before its bytes are: a
                // command that waits holds nothing but its unwaited start, so
                // one peer's commands that fit one after another never wait
                // on each other's halves until the request deadline.
                if (!admission.admit(size) || !reader.payloadRead(socket, message, size, false)) {
                    KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                                 std::string("AI server: a command of ") + std::to_string(size) +
                                     " bytes was not read: " +
                                     (*admission.refusal() == '\0' ? std::string("its connection ended")
                                                                    : std::string(admission.refusal())));
                }
            }
        } catch (...) {
            unreadable = true;
            throw;
        }
        connection.requestDeadlineClear();
        if (size == 0) {
            return false;
        }
        record["in_size"] = size;
        stream_request =
            jsonRootMemberIs(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()), "op",
                             "stream");
        // The parsed form, charged at what it takes, is what is kept from
        // here: the text and its room go. A wait for its room ends when the
        // client leaves (a closed socket included) or at the command's
        // deadline, with an answer.
        const DocumentIntake intake(m_budget, account ? account->budgetPeer() : nullptr,
                                    [fd] { return clientLeft(fd); }, deadline);
        ChargedDocument parsed =
            intake.parse(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()),
                         admission.held(), "a command", DocumentIntake::Kind::Command);
        message = FrameBuffer();
        admission.release();
        const std::string op = commandOpGet(parsed.document(), address);
        record["path"] = op;
        versionCheck(parsed.document());
        // What the command's request is charged while the command keeps it
        // (first: it goes back after the command).
        ServerMemoryBudget::Share request_charge;
        ServerCommand command = commandResolve(std::move(parsed.document()), op, address);
        request_charge = parsed.chargeTake();
        label = command.trace_label;
        if (command.privileged_operation != nullptr &&
            !(command.remote_control_opens && ServerSettings::remoteControlAllowed())) {
            CoreTaskServer::checkRemote(address, command.privileged_operation);
        }
        commandArgumentsDecode(command);
        streamed = command.op == "stream";
        if (streamed) {
            // A stream counts its own frames and results from here.
            admission.release();
        }
        reply = commandRun(command, request_charge, socket, reader, connection, answer);
    } catch (const std::exception& error) {
        answer = AnswerText();
        reply = CoreProcessorHelper::errorCreate(error.what(), nullptr);
        record["error"] = reply["msg"];
    }
    if (stream_request && !streamed) {
        // Refused before it became a stream: nothing of it is kept while
        // what its client sends on is thrown away.
        message = FrameBuffer();
        admission.release();
        connection.requestDeadlineClear();
        streamRefuse(socket, reader, connection, reply);
        streamed = true;
    }
    size_t sent = kNotSent;
    if (!streamed) {
        sent = answerSend(socket, reply, std::move(answer), account ? account->budgetPeer().get() : nullptr);
    }
    if (unreadable) {
        // The answer is out; the rest of the message cannot be told from a
        // next one, so the connection ends.
        asio::error_code ignored;
        socket.shutdown(main_protocol::socket_t::shutdown_both, ignored);
        sent = kNotSent;
    }
    record["duration_us"] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - began).count() / 1000.0;
    if (sent != kNotSent) {
        record["out_size"] = sent;
    }
    if (__kz_trace_AIServer.load(std::memory_order_relaxed) >= KZTrace::lvlDetailed) {
        const std::string text = JsonHelper::dumpText(record);
        if (record.contains("error")) {
            KZ_TRACE_POINT_PRINTF(AIServer, KZTrace::lvlNone, label, "%s", text.c_str());
        } else {
            KZ_TRACE_POINT_PRINTF(AIServer, KZTrace::lvlDetailed, label, "%s", text.c_str());
        }
    }
    return sent != kNotSent;
}

size_t CoreTaskServerAsioImpl::answerSend(main_protocol::socket_t& socket, const json& reply, AnswerText answer,
                                          const ServerMemoryBudget::Peer* peer)
{
    size_t length = answer.size();
    try {
        if (answer.empty() && !reply.empty()) {
            // Replies may carry client text: bytes that are not UTF-8 are
            // replaced rather than losing the whole reply.
            answer = AnswerText(JsonHelper::dumpText(messagePrepareJson(reply)));
            length = answer.size();
        }
        // Counted like a result on its way out, until it has left: a text
        // charged as it was built keeps that charge, with no gap and not
        // twice.
        ServerMemoryBudget::Share charge = answer.chargeTake();
        if (charge.bytes() == 0) {
            charge = m_budget->add(serverItemCost(length), peer);
        }
        // Declared after its charge, so its pieces go before the charge does.
        const AnswerText text = std::move(answer);
        if (!main_protocol::writeWhileTaken(socket, text.pieces(), ServerSettings::writeTimeout())) {
            // Cut off part-way: the connection can carry no further message.
            KZ_WARNING_ADD(ERR_EXECUTION_FAILED, "A response of " + std::to_string(length) +
                                                     " bytes was not taken by client " +
                                                     socket.remote_endpoint().address().to_string() +
                                                     " within the write time limit");
            asio::error_code ignored;
            socket.shutdown(main_protocol::socket_t::shutdown_both, ignored);
            return kNotSent;
        }
        return length;
    } catch (const std::exception& error) {
        asio::error_code ignored;
        KZ_WARNING_ADD(ERR_EXECUTION_FAILED, "Exception '" + std::string(error.what()) + "' while sending a response of " +
                                                 std::to_string(length) + " bytes to client " +
                                                 socket.remote_endpoint(ignored).address().to_string());
    }
    return kNotSent;
}

json CoreTaskServerAsioImpl::commandRun(ServerCommand& command, ServerMemoryBudget::Share& request_charge,
                                        main_protocol::socket_t& socket, main_protocol::FrameReader& reader,
                                        ConnectionHandle& connection, AnswerText& answer)
{
    const std::string& op = command.op;
    const json& request = command.request;
    if (op == "sleep") {
        // Only the time is needed: nothing of the command is kept while it sleeps.
        command.request = json();
        request_charge.reset();
        if (command.sleep_us > 0) {
            sleepInterruptible(command.sleep_us);
        }
        return {{"success", true}};
    }
    if (op == "stream") {
        opStreamHandle(command, request_charge, socket, reader, connection);
        return json();
    }
    if (op == "dev_ctrl") {
        return {{"success", true}, {"dev_ctrl", m_core->resourceAllocator()->deviceCtrl(request)}};
    }
    if (op == "trace_manage") {
        return {{"success", true}, {"trace_manage", CoreRuntimeAsync::traceManage(request.at("args"))}};
    }
    if (op == "modelzoo") {
        answer = opModelZooHandle(connection.account() ? connection.account()->budgetPeer() : nullptr);
        return json();
    }
    if (op == "label_dictionary") {
        answer = opLabelDictHandle(request, connection.account() ? connection.account()->budgetPeer() : nullptr);
        return json();
    }
    if (op == "system_info") {
        return {{"success", true}, {"system_info", m_core->systemInfo()}};
    }
    if (op == "zoo_manage") {
        return {{"success", true}, {"zoo_manage", opZooManage(request)}};
    }
    return opShutdownHandle(command);
}

AnswerText CoreTaskServerAsioImpl::opModelZooHandle(const std::shared_ptr<ServerMemoryBudget::Peer>& peer)
{
    const Envelope envelope("modelzoo");
    AnswerText answer;
    // Charged to its peer as it grows: many listings of a large zoo at once
    // never hold more than the budget; one that finds no room now is refused.
    answer.chargeTo(m_budget, peer, "the zoo listing");
    answer.append(envelope.before);
    m_local_zoo->modelListWrite(ModelZooLocal::ListingForm::NamedTexts, answer);
    answer.append(envelope.after);
    return answer;
}

AnswerText CoreTaskServerAsioImpl::opLabelDictHandle(const json& request,
                                                     const std::shared_ptr<ServerMemoryBudget::Peer>& peer)
{
    const auto params = ModelZooKeeper::modelInfoGet(request, m_local_zoo, m_cloud_zoo);
    // Written from the registry's shared dictionary: no copy of it is built.
    const std::shared_ptr<json> dictionary = ClassLabelsRegistry::instance().dictionaryGet(*params);
    const Envelope envelope("label_dictionary");
    AnswerText answer;
    answer.chargeTo(m_budget, peer, "the label dictionary");
    answer.append(envelope.before);
    answer.append(JsonHelper::dumpText(*dictionary));
    answer.append(envelope.after);
    return answer;
}

json CoreTaskServerAsioImpl::opZooManage(const json& request)
{
    // The local-client check ran before the arguments were decoded.
    return m_core->zooKeeper()->zooManage(request.at("args"));
}

json CoreTaskServerAsioImpl::opShutdownHandle(const ServerCommand& command)
{
    if (command.force_shutdown) {
        std::quick_exit(command.exit_code);
    }
    {
        std::lock_guard<std::mutex> lock(m_stop_mutex);
        m_stop_requested = true;
    }
    m_stop_signal.notify_all();
    wake();
    return {{"success", true}};
}

SocketStreamLimits CoreTaskServerAsioImpl::streamLimits(const ModelParamsReadAccess& params,
                                                        const ConnectionHandle& connection) const
{
    SocketStreamLimits limits;
    // A served stream is always bounded: a depth of 0 means one frame, and
    // the model's depth (which the stream request may override) asks for
    // fewer frames than the server allows, never more.
    limits.frames_in_flight = m_accounts->framesInFlight(params.FrameQueueDepth_get(0));
    limits.write_timeout = ServerSettings::writeTimeout();
    limits.max_input_bytes = ServerSettings::maxMessageBytes();
    limits.budget = m_budget;
    limits.read_stop = connection.readStop();
    limits.account = connection.account();
    limits.spares = m_spares;
    return limits;
}

void CoreTaskServerAsioImpl::opStreamHandle(ServerCommand& command, ServerMemoryBudget::Share& request_charge,
                                            main_protocol::socket_t& socket,
                                            main_protocol::FrameReader& reader, ConnectionHandle& connection)
{
    // What the stream keeps (the merged parameters, which the processor
    // holds) is charged at what it holds for as long as the stream lives:
    // what the request added to its peer, the zoo's document to the server;
    // the request, and its charge, go once it is resolved.
    StreamKeptCharge params_charge;
    ModelZooBase::ModelParamsPtr params;  // held, with any cache lock, until the stream has ended
    std::shared_ptr<CoreDataStreamSocket> stream;
    try {
        uint64_t overrides_held = 0;
        params = streamModelResolve(std::move(command.request), m_local_zoo, m_cloud_zoo, &overrides_held);
        stream = std::make_shared<CoreDataStreamSocket>(std::move(socket), streamLimits(*params, connection),
                                                        std::move(reader));
        CoreTaskRunner* runner = m_core->taskRunner();
        // The processor takes the parameters over (params keeps any cache
        // lock): its copy is the one the stream keeps.
        auto processor = runner->processorCreate(stream, std::move(*params));
        // What the processor builds of each frame is weighed as the frame
        // arrives, and its room taken there.
        stream->inputBuildWeigherSet(processor->inputBuildWeigher());
        const auto& account = connection.account();
        params_charge =
            streamKeptCharge(*processor, m_budget.get(), account ? account->budgetPeer().get() : nullptr,
                             overrides_held);
        request_charge.reset();
        runner->run(std::move(processor));
        stream->resultsDrain();
        return;
    } catch (const std::exception& error) {
        if (stream) {
            stream->resultsDrain();  // the error goes out after them, not among them
        }
        // A refused stream keeps nothing of its request while it discards.
        command.request = json();
        request_charge.reset();
        params_charge.reset();
        params.reset();
        main_protocol::socket_t& connection_socket = stream ? stream->socket() : socket;
        main_protocol::FrameReader& connection_reader = stream ? stream->reader() : reader;
        streamRefuse(connection_socket, connection_reader, connection,
                     CoreProcessorHelper::errorCreate(error.what(), nullptr));
    }
}

void CoreTaskServerAsioImpl::streamRefuse(main_protocol::socket_t& socket, main_protocol::FrameReader& reader,
                                          ConnectionHandle& connection, const json& failure)
{
    responseSend(socket, failure, true);
    KZ_TRACE_SCOPE(CoreTaskServerAsio, KZTrace::lvlDetailed, "CoreTaskServerAsio::wait_client_disconnect");
    try {
        messagesDiscard(socket, reader, connection);
    } catch (...) {
        // A broken stream ends the drain silently.
    }
}

void CoreTaskServerAsioImpl::messagesDiscard(main_protocol::socket_t& socket, main_protocol::FrameReader& reader,
                                             ConnectionHandle& connection)
{
    // Nothing of a message thrown away is kept: it passes through the
    // reader's own buffer. A connection may stay idle between messages, but
    // a message that has begun must arrive whole within the request limit.
    for (;;) {
        asio::error_code ec;
        if (reader.fill(socket, ec) == 0) {
            return;  // the peer closed, or the connection was shut
        }
        connection.requestDeadlineSet(std::chrono::steady_clock::now() + ServerSettings::requestTimeout());
        uint32_t length = 0;
        if (!reader.lengthRead(socket, &length, false, ServerSettings::maxMessageBytes()) || length == 0) {
            return;  // the end marker
        }
        reader.skip(socket, length, false);
        connection.requestDeadlineClear();
    }
}

}  // namespace KZ
