#pragma once
// The front every inference client of the client library shares: the
// abstract client, the server address it is made from, one entry of a
// server's model list, and the library's default time-outs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Utilities/kz_model_parameters.h"

namespace KZ {

// Defaults of the client library: each wait for a connection or a control
// reply, each wait for room in the frame queue or for the next result, and
// the number of frames a stream keeps in flight.
inline constexpr int32_t DEFAULT_CONNECTION_TIMEOUT_MS = 10000;
inline constexpr int32_t DEFAULT_INFERENCE_TIMEOUT_MS = 180000;
inline constexpr int32_t DEFAULT_FRAME_QUEUE_DEPTH = 8;

// The task server's default TCP port.
inline constexpr int32_t DEFAULT_SERVER_PORT = 8778;

// A parsed server address: see fromHostname.
struct ServerAddress {
    // Protocols an address can name.
    static constexpr int32_t PROTOCOL_ASIO = 1;  // framed TCP ("asio://", the default)
    static constexpr int32_t PROTOCOL_HTTP = 2;  // HTTP/WebSocket API ("http://")

    std::string host;
    int32_t port = DEFAULT_SERVER_PORT;
    int32_t protocol = PROTOCOL_ASIO;

    // "[prefix]host[:port]": the prefix "http://" or "asio://" may stand
    // anywhere (what precedes it is dropped; "http://" wins when both occur);
    // the port is what strtol reads after the last ":". A port outside
    // 1..65535 raises the address error (ERROR, invalid address).
    static ServerAddress fromHostname(const std::string& text);

    // "http://host:port" for the HTTP protocol, "host:port" otherwise.
    std::string toString() const;
};

// One model of a server's zoo.
struct ModelInfo {
    std::string name;
    ModelParams<ModelParamsWriteAccess> extended_params{"{}"};
};

// An inference client talking to one server. Made by create; the TCP client
// is KZ::ClientAsio (client/kz_client_asio.h), the HTTP/WebSocket client
// KZ::ClientHttp (client/kz_client_http.h).
class Client {
public:
    using json = nlohmann::json;
    // Receives each streamed result with the frame info given when the frame was sent.
    using callback_t = std::function<void(const json& result, const std::string& frame_info)>;

    virtual ~Client() = default;

    // One entry per model of the server's local zoo: the TCP client appends,
    // the HTTP client empties the list first.
    virtual void modelzooListGet(std::vector<ModelInfo>& list) = 0;
    virtual json systemInfo() = 0;
    virtual json devCtrl(const json& args) = 0;
    virtual json traceManage(const json& args) = 0;
    virtual json modelZooManage(const json& args) = 0;
    // True when the server slept sleep_ms and answered; with quiet set any
    // failure gives false instead of raising.
    virtual bool ping(double sleep_ms, bool quiet) = 0;
    // Opens the inference stream of one model; parameters may be null or empty.
    virtual void openStream(const std::string& model_name, uint64_t frame_queue_depth, const json& model_params) = 0;
    virtual void shutdown() = 0;
    virtual json labelDictionary(const std::string& model_name) = 0;
    // One frame (one buffer per model input) through the open stream; waits for its result.
    virtual void predict(const std::vector<std::vector<char>>& inputs, json& result) = 0;
    // Installs the observer of streamed results.
    virtual void resultObserve(callback_t observer) = 0;
    // Called with true before and with false after a run of two or more
    // results that the observer gets one after another on one thread (they
    // arrived together), with no lock of the client held. Lets the
    // observer's owner hold something across the run, say a lock that each
    // call of the observer would otherwise take and give back. Install it
    // before the first frame of a stream is sent.
    using run_observer_t = std::function<void(bool begins)>;
    virtual void resultRunObserve(run_observer_t run) = 0;
    // What a sender does before dataSend first waits (for room in the frame
    // queue, for its turn, or for the peer to take bytes): say, let go of a
    // lock that other threads need meanwhile. Called at most once per frame;
    // a frame that needs no wait never calls it.
    using wait_prelude_t = std::function<void()>;

    // Sends one frame; its result reaches the observer later with frame_info.
    virtual void dataSend(const std::vector<std::vector<char>>& inputs, const std::string& frame_info,
                          const wait_prelude_t& before_wait) = 0;
    void dataSend(const std::vector<std::vector<char>>& inputs, const std::string& frame_info)
    {
        dataSend(inputs, frame_info, wait_prelude_t());
    }
    // Returns when every frame sent has its result or the stream has failed.
    virtual void dataEnd() = 0;
    virtual int32_t outstandingResultsCountGet() = 0;
    // The text of the error that stopped the stream; empty when none.
    virtual std::string lastError() = 0;

    // A new client for the address: the TCP client, or for "http://" the
    // HTTP/WebSocket client (KZ::ClientHttp). The TCP client connects here,
    // so an unreachable server raises the connection error; the HTTP client
    // connects with its first request or stream.
    static std::shared_ptr<Client> create(const std::string& address, uint64_t connection_timeout_ms,
                                          uint64_t inference_timeout_ms);

protected:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
};

// Tells a run observer (when there is one) that a run begins, and that it
// ends when the scope does; the observer's failures are its own.
class RunScope {
public:
    explicit RunScope(const Client::run_observer_t* run);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    const Client::run_observer_t* m_run;
};

// Refuses (ERROR, incorrect parameter) a frame with an empty input before
// anything of it is sent: an empty message is the stream's end marker on the
// TCP protocol, and no model takes an empty input. operation names the caller
// in the message.
void frameInputsCheck(const std::vector<std::vector<char>>& inputs, const char* operation);

// Registers the client library's trace groups (LegacyTrace, AIModel,
// TessaroAsio, TessaroHttp, easywsclient) once per process; clients call it
// when made, a host module may call it first.
void clientRegistrationsEnsure();

}  // namespace KZ
