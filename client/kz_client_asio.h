#pragma once
// The client of the framed TCP task protocol. A command connection, opened
// when the client is made, carries control requests and their JSON replies;
// a stream connection, opened by openStream, carries the stream request, the
// input frames and the MessagePack results of one model. Streamed frames are
// sent on the caller's thread, at most the frame queue depth of them in
// flight; their results are read on a receive thread that the first dataSend
// of a streaming period starts and dataEnd joins, paired in send order with
// the frame info, and handed to the observer without any lock held. Results
// that arrive together are read at once and handed over one after another.
//
// Lifetime: the destructor ends the streaming period (waiting for results
// still due, bounded by the inference time-out without progress), sends the
// end-of-stream message and closes both connections. A failed stream (a
// result with "success" false, a receive error or time-out) stays failed:
// dataSend drops frames, lastError gives the text.
//
// The command connection has an I/O context of its own, so a control request
// never runs (or restarts) the context the receive thread is running. A
// request goes on a new connection when the kept-alive one proves closed
// before the request is written (servers close connections that sit idle),
// and once more when writing it failed. A request the server may have taken
// whole (written, then the connection closed without an answer) is sent
// again only when it changes nothing on the server ("system_info",
// "modelzoo", "label_dictionary", "sleep"); any other raises, since the
// server may have carried it out.
//
// Senders on several threads write whole frames, in the order their frame
// infos were queued; every part of a result is read by an operation of the
// stream's context. The inference time-out bounds the wait for a result to
// begin and, once its first byte is here, the wait for the whole of it, so a
// result that trickles fails the stream as one that stops does; nor does the
// writing of a frame that the peer stops taking outlast it (the frame then
// fails, and the stream with it). A result or control answer announced longer
// than the message limit (Utilities/kz_message_limit.h) is refused as soon as
// its length is here, before any room is made for it. A control request or a
// stream's opening request that the server stops taking fails after the
// connection time-out without progress ("Timeout N ms waiting for AI server
// ... to take a request"), and an interruption check ends that wait too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "Utilities/kz_exit_joined_thread.h"
#include "client/kz_client.h"
#include "client/kz_client_message_buffer.h"
#include "server/kz_socket.h"
#include "server/kz_socket_detail.h"

namespace KZ {

class ClientAsio : public Client {
public:
    // Connects the command connection; raises the connection error (id 35)
    // when the server cannot be reached.
    ClientAsio(const ServerAddress& address, uint64_t connection_timeout_ms, uint64_t inference_timeout_ms);
    ~ClientAsio() override;

    void modelzooListGet(std::vector<ModelInfo>& list) override;
    json systemInfo() override;
    json devCtrl(const json& args) override;
    json traceManage(const json& args) override;
    json modelZooManage(const json& args) override;
    bool ping(double sleep_ms, bool quiet) override;
    void openStream(const std::string& model_name, uint64_t frame_queue_depth, const json& model_params) override;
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

    // One request and its reply on the command connection; context prefixes
    // the message of a refusal (id 8). Returns true.
    bool transmitCommand(const std::string& context, const json& request, json& reply);

    // Ends the stream connection: sends the end-of-stream message and closes it.
    void closeStream();

private:
    // Ends a sender's turn on the stream connection (see dataSend), also when
    // its writes raise.
    class SendTurnPass {
    public:
        explicit SendTurnPass(ClientAsio& client) : m_client(client) {}
        ~SendTurnPass();
        SendTurnPass(const SendTurnPass&) = delete;
        SendTurnPass& operator=(const SendTurnPass&) = delete;

    private:
        ClientAsio& m_client;
    };

    void receiveLoop();
    // Ends the streaming period for the program's exit: the stream fails
    // and the receive thread returns (see ExitJoinedThread).
    void exitStop();
    // Runs the stream's context until it has no work left; false when the
    // inference time-out ran out first (see resultBegunNote).
    bool streamRun();
    // Notes when the result now arriving began (after results were taken:
    // taken_any), so that the whole of it gets the inference time-out.
    void resultBegunNote(bool taken_any);
    // Raises the refusal of a result announced longer than the limit.
    [[noreturn]] void resultRefuse(uint32_t length);
    // Arms the read of the results due (with m_mutex held, by whoever made
    // the first of them due).
    void resultReadArm();
    void resultBytesArrived(const asio::error_code& ec, size_t count);
    // Raises the failure of a result read, told by what of a message had come.
    [[noreturn]] void resultReadFail(const asio::error_code& ec);
    // Pairs the complete results with their frame infos, arms the next read
    // and hands the results to the observer.
    void resultsTake();
    // Waits until no result is due or the stream failed (dataEnd with an
    // interruption check installed); an interruption while results are due
    // leaves the streaming period going on.
    void resultsDueAwait();
    // Reads the next result of predict: the length and then the payload each
    // within the inference time-out.
    main_protocol::detail::ReadOutcome resultWait(MessageBuffer::Message& message);
    void streamFail(const std::string& text);
    // How long a frame's messages may take to leave on the stream connection:
    // the inference time-out (zero, no bound, without one).
    std::chrono::milliseconds frameWriteLimit() const;
    std::string sendTimeoutText();
    enum class CommandOutcome {
        Answered,    // the reply is in the payload
        NotSent,     // writing failed: the server has no whole request
        Unanswered,  // written whole, then the connection closed before any answer
    };
    // Writes one request on the command connection and reads its reply into payload.
    CommandOutcome commandExchange(const std::string& text, std::vector<char>& payload);
    // Whether the kept-alive command connection was closed by the server (or
    // holds bytes nobody asked for) while it sat between exchanges.
    bool commandConnectionEnded();
    // Replaces the command connection with a new one.
    void commandConnect();
    json controlRequest(const char* op, const char* context, const json& request_extra, const char* reply_key);
    // How long a control request or a stream's opening request may take to
    // leave: the connection time-out (at least 1 s) from the server's last progress.
    std::chrono::milliseconds requestWriteLimit() const;
    std::string requestTimeoutText(const std::string& peer) const;
    std::string commandPeerText();
    std::string streamPeerText();
    uint64_t connectSeconds() const;

    asio::io_context m_stream_io;
    asio::io_context m_command_io;
    main_protocol::socket_t m_stream;
    main_protocol::socket_t m_command;
    ServerAddress m_address;
    // Stopped and joined by the program's exit, if it comes first (exitStop).
    ExitJoinedThread m_receive_thread;
    callback_t m_observer;
    run_observer_t m_run_observer;
    std::atomic<int32_t> m_outstanding{0};
    // Frames in flight when the program's exit ended the stream (exitStop).
    std::atomic<int32_t> m_exit_unanswered{0};
    std::condition_variable m_room_changed;     // frames in flight fell, or the stream stopped
    std::condition_variable m_turn_changed;     // the next sender may write
    std::condition_variable m_receive_changed;  // results became due, or the stream stopped
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::mutex m_command_mutex;  // one control request at a time on the command connection
    // Results as they arrive: touched by the stream's context, and by the
    // sender that arms the read while none is due.
    MessageBuffer m_incoming;
    // When the first byte of the result now arriving came; empty between
    // results. Only the stream's context uses it.
    std::optional<std::chrono::steady_clock::time_point> m_result_begun;
    // The results of one take and their frame infos; only the stream's context uses them.
    std::vector<json> m_taken;
    std::vector<std::string> m_taken_infos;
    std::vector<std::string> m_taken_errors;
    std::string m_stream_peer;  // "ip:port" of the stream connection's server, for error texts
    uint64_t m_send_tickets = 0;           // frames given a place in the send order
    uint64_t m_send_turn = 0;              // the place whose frame may be written now
    uint64_t m_frame_queue_depth = 0;
    std::deque<std::string> m_frame_infos;
    std::string m_last_error;
    uint64_t m_connection_timeout_ms;
    uint64_t m_inference_timeout_ms;
    // The longest result or control answer taken (the message limit).
    const uint64_t m_max_message_bytes;
};

}  // namespace KZ
