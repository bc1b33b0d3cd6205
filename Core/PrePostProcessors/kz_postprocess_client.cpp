// The process-wide pool of Python post-processing workers.

#include "Core/PrePostProcessors/kz_postprocess_client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_module_registrations.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_fork_renewal.h"
#include "Utilities/kz_fork_renewed.h"
#include "Utilities/kz_trace.h"
#include "Utilities/kz_wait_interruption.h"

namespace KZ {

const char* const PPROC_SERVER_MODULE = "pproc_worker";

namespace {

// Reads the interpreter path that `python3` on the search path reports.
std::string pythonExecutableGet()
{
    FILE* pipe = ::popen("python3 -c \"import sys; print(sys.executable)\" 2>/dev/null", "re");
    if (pipe == nullptr) {
        throw std::runtime_error("Failed to run Python detection subprocess");
    }
    std::string output;
    char buffer[256];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, count);
    }
    ::pclose(pipe);
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    if (output.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                     "Python postprocessor: start_workers: cannot get Python executable path");
    }
    return output;
}

// The process's pool, and the lock that makes concurrent first users share
// one. A forked child replaces the whole state, so that neither a lock held
// by a thread of its parent nor the parent's pool is ever used there.
struct ProcessPoolState {
    std::mutex lock;
    std::unique_ptr<PostprocessClient> pool;
};

class ProcessPool {
public:
    ~ProcessPool()
    {
        if (m_state->pool && !m_state->pool->ownedByThisProcess()) {
            static_cast<void>(m_state->pool.release());
        }
    }

    PostprocessClient* get(const PostprocessClientSettings& settings)
    {
        ProcessPoolState& state = *m_state;
        const std::lock_guard<std::mutex> lock(state.lock);
        if (state.pool && !state.pool->ownedByThisProcess()) {
            static_cast<void>(state.pool.release());  // inherited without the fork handler: the parent's
        }
        if (!state.pool) {
            state.pool = std::make_unique<PostprocessClient>(settings);
        }
        return state.pool.get();
    }

    static ProcessPool& processPool()
    {
        static ProcessPool instance;
        return instance;
    }

private:
    // A forked child, where only the forking thread exists, gets a fresh one.
    ForkRenewed<ProcessPoolState> m_state;
};

// The interpreter of the Python process the engine runs in, when it runs in one.
struct HostInterpreter {
    std::mutex lock;
    std::string path;
};

HostInterpreter& hostInterpreter()
{
    static auto* const slot = new std::unique_ptr<HostInterpreter>(std::make_unique<HostInterpreter>());
    // A forked child gets a fresh lock (a thread of the parent may have held
    // it, copying the path) and the same path: only the module's import sets
    // it, on the thread that holds the interpreter lock, which a fork needs
    // too; the parent's other threads only copied it. Never destroyed, so
    // that a fork during the program's exit still finds it.
    // The child's is made in the parent as it forks, so that the child only
    // puts it in place; kept for the next fork until one uses it.
    static auto* const spare = new std::unique_ptr<HostInterpreter>();
    static const ForkRenewal* const renewal = new ForkRenewal(
        [] {
            try {
                if (!*spare) {
                    spare->reset(new (std::nothrow) HostInterpreter());
                }
                if (*spare) {
                    HostInterpreter& host = **slot;
                    const std::lock_guard<std::mutex> lock(host.lock);  // never held by a forking thread
                    (*spare)->path = host.path;
                }
            } catch (...) {
                spare->reset();  // the child makes its own
            }
        },
        [] {
            std::unique_ptr<HostInterpreter> fresh = std::move(*spare);
            if (!fresh) {
                fresh = std::make_unique<HostInterpreter>();
                fresh->path = (*slot)->path;
            }
            static_cast<void>(slot->release());
            *slot = std::move(fresh);
        });
    static_cast<void>(renewal);
    return **slot;
}

}  // namespace

void postprocessHostInterpreterSet(const std::string& path)
{
    HostInterpreter& host = hostInterpreter();
    const std::lock_guard<std::mutex> lock(host.lock);
    host.path = path;
}

std::string postprocessHostInterpreterGet()
{
    HostInterpreter& host = hostInterpreter();
    const std::lock_guard<std::mutex> lock(host.lock);
    return host.path;
}

int postprocessWorkerCountGet(int requested, unsigned hardware_threads)
{
    if (requested >= 0) {
        return requested;
    }
    // Half the hardware threads, but never none: one thread still gets a worker.
    return std::max(1, static_cast<int>(hardware_threads / 2));
}

PostprocessClient* PostprocessClient::get_PostprocessClient(int worker_count, std::string protocol,
                                                            std::string ipc_dir, int memory_limit_MB,
                                                            float time_limit_sec, float socket_timeout_sec)
{
    // A creation that raises leaves no instance; the next call tries again.
    PostprocessClientSettings settings;
    settings.worker_count = worker_count;
    settings.protocol = std::move(protocol);
    settings.ipc_dir = std::move(ipc_dir);
    settings.memory_limit_MB = memory_limit_MB;
    settings.time_limit_sec = time_limit_sec;
    settings.socket_timeout_sec = socket_timeout_sec;
    return ProcessPool::processPool().get(settings);
}

PostprocessClient::PostprocessClient(const PostprocessClientSettings& settings)
    : m_owner_pid(static_cast<int>(::getpid())),
      m_keeper(std::make_unique<WorkerProcessKeeper>()),
      m_context(std::make_unique<zmq::context_t>(6, 1023))
{
    m_worker_settings.protocol = settings.protocol;
    m_worker_settings.ipc_dir = settings.ipc_dir;
    if (settings.protocol == kWorkerProtocolIpc) {
        m_socket_directory = std::make_unique<WorkerSocketDirectory>(settings.ipc_dir);
        m_worker_settings.ipc_dir = m_socket_directory->path();
        m_worker_peers = SocketAddressWatch::unixPeersIn(m_worker_settings.ipc_dir);
    } else if (settings.protocol != kWorkerProtocolTcp) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "Python postprocessor: unknown worker protocol '" + settings.protocol + "' (ipc or tcp)");
    }
    m_worker_settings.memory_limit_MB = settings.memory_limit_MB;
    m_worker_settings.time_limit_sec = settings.time_limit_sec;
    m_worker_settings.socket_timeout_sec = settings.socket_timeout_sec;
    m_worker_settings.script_path = settings.script_path;
    if (m_worker_settings.script_path.empty()) {
        std::string directory;
        FileHelper::module_path(&directory, nullptr);
        m_worker_settings.script_path = directory + PPROC_SERVER_MODULE + ".py";
    }
    start_workers(postprocessWorkerCountGet(settings.worker_count, std::thread::hardware_concurrency()));
}

PostprocessClient::~PostprocessClient()
{
    KZ_TRACE_SCOPE(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::destructor");
    if (!ownedByThisProcess()) {
        // A forked child that exits must neither stop its parent's workers
        // nor touch the parent's messaging context or keeper thread: all are
        // left as they are.
        for (auto& entry : m_workers) {
            static_cast<void>(entry.second.release());
        }
        static_cast<void>(m_context.release());
        static_cast<void>(m_keeper.release());
        static_cast<void>(m_socket_directory.release());
        return;
    }
    try {
        stop_workers();
    } catch (const std::exception& error) {
        KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::destructor",
                              "PostprocessClient: destructor: stop workers: %s", error.what());
    }
}

void PostprocessClient::start_workers(int worker_count)
{
    KZ_TRACE_SCOPE(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::start_workers");
    try {
        // Inside a Python program its own interpreter, which has the
        // program's modules (a virtual environment, say); elsewhere python3.
        m_interpreter_path = postprocessHostInterpreterGet();
        if (m_interpreter_path.empty()) {
            m_interpreter_path = pythonExecutableGet();
        }
    } catch (const std::exception& error) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                     std::string("Python postprocessor: start_workers: cannot get Python executable path: ") +
                         error.what());
    }
    m_worker_settings.interpreter_path = m_interpreter_path;

    // The starts run on threads of their own. A caller whose waits can be
    // interrupted (Ctrl-C, from Python) waits for them in slices that run its
    // check; once that throws, the starts are abandoned: each ends at its
    // next slice, its process ended, and the workers already up are stopped.
    const auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::future<std::unique_ptr<PostprocessorWorker>>> starts;
    const auto startsEnd = [&starts, abandoned] {
        abandoned->store(true);
        for (auto& start : starts) {
            if (start.valid()) {
                start.wait();
            }
        }
    };
    const WaitInterruption::OwnThreads own(startsEnd);
    for (int i = 0; i < worker_count; ++i) {
        starts.push_back(std::async(std::launch::async, [this, i, worker_count, abandoned] {
            KZ_TRACE_SCOPE_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::start_workers::async",
                                  "%s %s", m_interpreter_path.c_str(), m_worker_settings.script_path.c_str());
            const WaitInterruption::Scope scope([abandoned] {
                if (abandoned->load()) {
                    throw WaitInterrupted();
                }
            });
            try {
                return std::make_unique<PostprocessorWorker>(m_worker_settings, *m_context, *m_keeper,
                                                             kWorkerPortFirst + i, worker_count);
            } catch (const std::exception& error) {
                KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                             "Python postprocessor: worker #" + std::to_string(i) + " creation failed: " +
                                 error.what());
            }
        }));
    }
    try {
        for (auto& start : starts) {
            while (start.wait_for(WaitInterruption::kSlice) != std::future_status::ready) {
                WaitInterruption::check();
            }
        }
    } catch (...) {
        startsEnd();
        for (int i = 0; i < worker_count; ++i) {
            try {
                m_workers.emplace(i, starts[static_cast<size_t>(i)].get());
            } catch (...) {
                // Abandoned, or failed: nothing of it runs.
            }
        }
        try {
            stop_workers();  // the workers that did start
        } catch (...) {
            // The interruption is what the caller learns.
        }
        throw;
    }
    std::string failures;
    for (int i = 0; i < worker_count; ++i) {
        try {
            m_workers.emplace(i, starts[static_cast<size_t>(i)].get());
        } catch (const std::exception& error) {
            failures += std::string("\n") + error.what();
        }
    }
    for (const auto& entry : m_workers) {
        if (entry.second->check_worker()) {
            return;
        }
    }
    stop_workers();  // ends whatever was started before giving up
    KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Python postprocessor: cannot start any Python worker:" + failures);
}

PostprocessorWorker& PostprocessClient::workerGet(int worker_id, const char* operation)
{
    const auto found = m_workers.find(worker_id);
    if (found == m_workers.end()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     std::string("Python postprocessor: ") + operation + ": wrong worker_id");
    }
    return *found->second;
}

void PostprocessClient::restartLocked(PostprocessorWorker& worker)
{
    worker.restart_worker(static_cast<int>(m_workers.size()));
}

int PostprocessClient::get_available_worker_id()
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<int> alive;
    for (auto& [id, worker] : m_workers) {
        if (!worker->check_worker()) {
            restartLocked(*worker);  // raises when no port can be had
            if (!worker->check_worker()) {
                continue;
            }
        }
        alive.push_back(id);
    }
    if (alive.empty()) {
        return -1;
    }
    m_round_robin = (m_round_robin + 1) % static_cast<int>(alive.size());
    return alive[static_cast<size_t>(m_round_robin)];
}

std::string PostprocessClient::configure_worker(int worker_id, const std::filesystem::path& script_path,
                                                const json& document)
{
    KZ_TRACE_SCOPE_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::configure_worker",
                          "worker_id: %i", worker_id);
    if (script_path.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "Python postprocessor: configure_worker: Python file is not specified");
    }
    PostprocessorWorker& worker = workerGet(worker_id, "configure_worker");
    json reply;
    try {
        reply = worker.configure(script_path, document);
    } catch (const KZException& error) {
        if (error.id() == ERR_TIMEOUT) {
            std::lock_guard<std::mutex> lock(m_lock);
            restartLocked(worker);  // alive but not answering: hung
        }
        throw;
    }
    const std::string rv = reply.at(ret_val_key).get<std::string>();
    if (rv == "OK") {
        if (!reply.contains(data_key)) {
            KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                         "Python postprocessor: configure_worker: 'data' key is missing in returned JSON");
        }
        if (!reply[data_key].is_object() || !reply[data_key].contains("pp_id")) {
            KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                         "Python postprocessor: configure_worker: 'pp_id' key is missing in returned JSON");
        }
        return reply[data_key]["pp_id"].get<std::string>();
    }
    if (rv != "Err") {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Python postprocessor: configure_worker: unknown post-processor error");
    }
    if (!reply.contains(msg_key)) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                     "Python postprocessor: configure_worker: error reported, but 'msg' key is missing in returned "
                     "JSON");
    }
    const std::string msg = reply.at(msg_key).get<std::string>();
    const int code = reply.at(err_code_key).get<int>();
    if (code != 1 && code != 4) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Python postprocessor: configure_worker exception: " + msg);
    }
    KZ_TRACE_POINT(PostprocessClient, KZTrace::lvlDetailed,
                   "Python postprocessor: configure_worker: terminated or socket timeout");
    std::lock_guard<std::mutex> lock(m_lock);
    if (code == 1 || !worker.check_worker()) {
        restartLocked(worker);  // a load cut short leaves the worker's state unknown
    }
    return std::string();
}

json PostprocessClient::forwardExchange(PostprocessorWorker& worker, const std::string& pp_id,
                                        const BasicTensorVector& tensors)
{
    try {
        return worker.forward(pp_id, tensors);
    } catch (const KZException& error) {
        if (error.id() != ERR_TIMEOUT) {
            throw;
        }
    }
    KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::forward",
                          "PostprocessClient::forward: socket timeout on port %i, process alive",
                          worker.portGet());
    {
        std::lock_guard<std::mutex> lock(m_lock);
        restartLocked(worker);  // hung: the next frame goes to a new process
    }
    KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, "socket timeout: processor failed to compute");
}

json PostprocessClient::reloadAndForward(int worker_id, PostprocessorWorker& worker, std::string& pp_id,
                                         const std::filesystem::path& script_path, const json& document,
                                         const BasicTensorVector& tensors)
{
    pp_id = configure_worker(worker_id, script_path, document);
    if (pp_id.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_CONTINUED, "Python postprocessor: forward: unable to load post-processor");
    }
    json reply = forwardExchange(worker, pp_id, tensors);
    if (reply.at(ret_val_key).get<std::string>() != "OK") {
        const int code = reply.value(err_code_key, json()).is_number_integer() ? reply[err_code_key].get<int>() : 0;
        if (code == 1 || code == 4) {
            std::lock_guard<std::mutex> lock(m_lock);
            restartLocked(worker);  // cut short or dead: a new process for the next frame
        }
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                     "Python postprocessor: forward: post-processor reconfigured, but still returned error");
    }
    return reply.contains(data_key) ? reply[data_key] : json();
}

json PostprocessClient::forward(int worker_id, std::string& pp_id, const std::filesystem::path& script_path,
                                const json& document, const BasicTensorVector& tensors)
{
    KZ_TRACE_SCOPE(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::forward");
    PostprocessorWorker& worker = workerGet(worker_id, "forward");
    json reply = forwardExchange(worker, pp_id, tensors);
    const std::string rv = reply.at(ret_val_key).get<std::string>();
    if (rv == "OK") {
        return reply.contains(data_key) ? reply[data_key] : json();
    }
    if (rv != "Err") {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Python postprocessor: forward: unknown JSON format returned");
    }
    const std::string msg = reply.at(msg_key).get<std::string>();
    const int code = reply.at(err_code_key).get<int>();
    const int port = worker.portGet();
    switch (code) {
    case 2:
        KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::forward",
                              "PostprocessClient::forward: postprocessor missing on port %i: %s", port, msg.c_str());
        return reloadAndForward(worker_id, worker, pp_id, script_path, document, tensors);
    case 4: {
        // Only a dead process gives this reply (a live one that does not
        // answer raised above): one resend to its successor.
        KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::forward",
                              "PostprocessClient::forward: socket timeout on port %i: %s", port, msg.c_str());
        {
            std::lock_guard<std::mutex> lock(m_lock);
            restartLocked(worker);
        }
        return reloadAndForward(worker_id, worker, pp_id, script_path, document, tensors);
    }
    case 1: {
        KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::forward",
                              "PostprocessClient::forward: terminated on port %i: %s", port, msg.c_str());
        {
            std::lock_guard<std::mutex> lock(m_lock);
            restartLocked(worker);  // the next frame reloads the script (err_code 2)
        }
        KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, "pp timeout: preprocessor failed to compute");
    }
    default:
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Python postprocessor: forward: " + msg);
    }
}

void PostprocessClient::delete_postprocessor(int worker_id, const std::string& pp_id)
{
    KZ_TRACE_SCOPE(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::delete_postprocessor");
    workerGet(worker_id, "delete_postprocessor").delete_postprocessor(pp_id);
}

void PostprocessClient::stop_workers()
{
    KZ_TRACE_SCOPE(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::stop_workers");
    // Every worker is stopped even when one of them fails; the first error is raised afterwards.
    std::exception_ptr first_error;
    for (auto& entry : m_workers) {
        try {
            entry.second->stop_worker(true);
        } catch (...) {
            if (!first_error) {
                first_error = std::current_exception();
            }
        }
    }
    m_workers.clear();
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

void PostprocessClient::set_socket_options(float seconds)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& entry : m_workers) {
        entry.second->set_socket_options(seconds);
    }
}

void PostprocessClient::stop_worker(int worker_id, bool close_socket)
{
    workerGet(worker_id, "stop_worker").stop_worker(close_socket);
}

bool PostprocessClient::check_worker(int worker_id)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_workers.find(worker_id);
    return found != m_workers.end() && found->second->check_worker();
}

bool PostprocessClient::is_worker_alive(int worker_id)
{
    return workerGet(worker_id, "is_worker_alive").check_worker();
}

int PostprocessClient::get_alive_worker_id()
{
    for (auto& entry : m_workers) {
        if (entry.second->check_worker()) {
            return entry.first;
        }
    }
    return -1;
}

float PostprocessClient::get_time_limit(int worker_id)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_workers.find(worker_id);
    return found == m_workers.end() ? 0.0f : found->second->get_time_limit();
}

bool PostprocessClient::ownedByThisProcess() const
{
    return static_cast<int>(::getpid()) == m_owner_pid;
}

std::vector<int> PostprocessClient::workerIdsGet() const
{
    std::vector<int> ids;
    for (const auto& entry : m_workers) {
        ids.push_back(entry.first);
    }
    return ids;
}

int PostprocessClient::workerPidGet(int worker_id)
{
    return workerGet(worker_id, "workerPidGet").pidGet();
}

int PostprocessClient::workerPortGet(int worker_id)
{
    return workerGet(worker_id, "workerPortGet").portGet();
}

std::string PostprocessClient::workerEndpointGet(int worker_id)
{
    return workerGet(worker_id, "workerEndpointGet").endpointGet();
}

}  // namespace KZ
