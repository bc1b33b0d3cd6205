#pragma once
// The core side of one Python post-processing worker process: its request
// socket, starting the process on a free port of its sequence and proving that
// the process answering there is the one started, liveness, stopping, and the
// request/reply exchanges of the worker protocol.
//
// Lifetime: the object owns its socket and its child process. Stopping (or a
// restart) ends the process and reaps it; destroying the object closes the
// socket and leaves a still running process to stop_worker, which the pool
// always calls first.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZ {

// Keys of the worker protocol.
extern const char* const ret_val_key;   // "rv"
extern const char* const data_key;      // "data"
extern const char* const msg_key;       // "msg"
extern const char* const err_code_key;  // "err_code"
extern const char* const secret_key;    // "secret"
// Environment variable that hands a worker process its pool's secret.
extern const char* const kWorkerSecretVariable;  // "KZ_PPROC_SECRET"

constexpr int kWorkerPortFirst = 6120;
constexpr int kWorkerPortLast = 6219;

// The ports a start from `current` tries with `step`: values below the first
// allowed port are stepped up first, then every port up to the last one.
std::vector<int> workerPortsGet(int current, int step);

struct PostprocessorWorkerSettings {
    std::string interpreter_path;
    std::string script_path;
    std::string protocol = "tcp";
    std::string ipc_dir = "tmp";
    std::string secret;  // sent with every request that loads, runs or unloads a script
    int memory_limit_MB = 2048;
    float time_limit_sec = 4.0f;
    float socket_timeout_sec = 8.0f;
};

class PostprocessorWorker {
public:
    // Starts the process (start_worker) at first_port; an error of the start propagates.
    PostprocessorWorker(const PostprocessorWorkerSettings& settings, zmq::context_t& context, int first_port,
                        int port_step);
    ~PostprocessorWorker();
    PostprocessorWorker(const PostprocessorWorker&) = delete;
    PostprocessorWorker& operator=(const PostprocessorWorker&) = delete;

    // Starts a process on the first port of the sequence from the current port
    // where it proves itself; nothing when running. A child that does not
    // prove itself is ended and reaped. All ports failing raises (ERROR, 11).
    void start_worker(int port_step);

    // Ends the current process (when any) and starts a new one.
    void restart_worker(int port_step);

    // Liveness: running, the process not ended, and it answers "get_info" bound.
    bool check_worker();

    // Closes the socket (with close_socket), ends and reaps the process.
    void stop_worker(bool close_socket);

    void set_socket_options(float seconds);

    // One exchange; raises on time-out (ERROR, 6), socket failure
    // (zmq::error_t), an undecodable reply (parse error) or a reply without
    // "rv" (ERROR, 8).
    json send_request(const json& request);
    int get_python_pid();
    float get_time_limit();

    // "add_pp": the reply; after a time-out the made-up reply err_code 4 when
    // the process has ended, else (hung) the time-out error again.
    json configure(const std::filesystem::path& script_path, const json& document);
    // "forward": the reply; after a time-out as configure. Other errors pass on.
    json forward(const std::string& pp_id, const BasicTensorVector& tensors);
    // "release_pp": raises unless answered "OK".
    void delete_postprocessor(const std::string& pp_id);

    static json tensor2json(const BasicTensor& tensor);
    static json tensor2details(const BasicTensor& tensor);

    // Observers (tests and traces).
    int pidGet();
    int portGet();
    bool runningGet();

private:
    json exchange(const json& request);  // under m_lock
    bool checkLocked();
    void applySocketOptions(float seconds);
    void connectTo(int port);
    void disconnect();
    // Sends "get_info" and waits for its answer up to the socket time-out,
    // giving up early when `child` ends; 0 when no answer or another pid came.
    int provenPidGet(int child);
    // True (and the process id cleared) when no process runs for this worker.
    bool processEnded();
    // One exchange; after a time-out, the made-up reply err_code 4 when the
    // process has ended, else (alive but not answering: hung) the time-out error again.
    json exchangeAfterTimeoutChecked(const json& request, const char* operation);

    const PostprocessorWorkerSettings m_settings;
    bool m_running = false;
    int m_pid = 0;
    std::atomic<int> m_port;  // also read by traces outside the lock
    std::string m_endpoint;  // connected endpoint, empty when disconnected
    zmq::socket_t m_socket;
    float m_socket_timeout_sec;
    std::mutex m_lock;
};

}  // namespace KZ
