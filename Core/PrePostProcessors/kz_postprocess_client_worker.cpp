// One Python post-processing worker process seen from the core side.

#include "Core/PrePostProcessors/kz_postprocess_client_worker.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_client_process.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_trace.h"

namespace KZ {

const char* const ret_val_key = "rv";
const char* const data_key = "data";
const char* const msg_key = "msg";
const char* const err_code_key = "err_code";
const char* const secret_key = "secret";
const char* const kWorkerSecretVariable = "KZ_PPROC_SECRET";

namespace {

// How long an ended or stopped process gets to act on SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kTerminateGrace{1000};
// Slices in which a start waits for the new process's answer, watching it.
constexpr std::chrono::milliseconds kStartPollSlice{20};
// Slices in which an exchange waits for its reply, watching the process.
constexpr std::chrono::milliseconds kExchangePollSlice{100};

bool isTimeout(const KZException& error)
{
    return error.id() == ERR_TIMEOUT;
}

// The socket time-out in milliseconds: seconds x 1000 truncated, kept within
// what the socket options and the waits can hold (NaN and negatives: 0).
int timeoutMilliseconds(float seconds)
{
    const double milliseconds = static_cast<double>(seconds) * 1000.0;
    if (!(milliseconds > 0.0)) {
        return 0;
    }
    return milliseconds >= static_cast<double>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(milliseconds);
}

json socketTimeoutReply()
{
    return {{err_code_key, 4}, {msg_key, "Socket timeout"}, {ret_val_key, "Err"}};
}

}  // namespace

std::vector<int> workerPortsGet(int current, int step)
{
    std::vector<int> ports;
    if (step < 1) {
        step = 1;
    }
    while (current < kWorkerPortFirst) {
        current += step;
    }
    for (int port = current; port <= kWorkerPortLast; port += step) {
        ports.push_back(port);
    }
    return ports;
}

PostprocessorWorker::PostprocessorWorker(const PostprocessorWorkerSettings& settings, zmq::context_t& context,
                                         int first_port, int port_step)
    : m_settings(settings),
      m_port(first_port),
      m_socket(context, zmq::socket_type::req),
      m_socket_timeout_sec(settings.socket_timeout_sec)
{
    m_socket.set(zmq::sockopt::linger, 0);  // closing never waits for unsent requests
    start_worker(port_step);
}

PostprocessorWorker::~PostprocessorWorker() = default;

void PostprocessorWorker::applySocketOptions(float seconds)
{
    const int milliseconds = timeoutMilliseconds(seconds);
    m_socket.set(zmq::sockopt::sndtimeo, milliseconds);
    m_socket.set(zmq::sockopt::rcvtimeo, milliseconds);
    m_socket.set(zmq::sockopt::req_relaxed, 1);
    m_socket.set(zmq::sockopt::req_correlate, 1);
    m_socket_timeout_sec = seconds;
}

void PostprocessorWorker::set_socket_options(float seconds)
{
    std::lock_guard<std::mutex> lock(m_lock);
    applySocketOptions(seconds);
}

void PostprocessorWorker::connectTo(int port)
{
    disconnect();
    const std::string endpoint = m_settings.protocol + "://localhost:" + std::to_string(port);
    m_socket.connect(endpoint);
    m_endpoint = endpoint;
}

void PostprocessorWorker::disconnect()
{
    if (m_endpoint.empty()) {
        return;
    }
    try {
        m_socket.disconnect(m_endpoint);
    } catch (const std::exception& error) {
        KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessorWorker::disconnect",
                              "m_socket.disconnect() on port_id %i throws %s", m_port.load(), error.what());
    }
    m_endpoint.clear();
}

int PostprocessorWorker::provenPidGet(int child)
{
    const json request = {{"action", "get_info"}};
    const std::vector<uint8_t> bytes = json::to_msgpack(request);
    if (!m_socket.send(zmq::buffer(bytes), zmq::send_flags::none)) {
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeoutMilliseconds(m_socket_timeout_sec));
    zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline) {
        if (zmq::poll(&item, 1, kStartPollSlice) > 0) {
            zmq::message_t reply;
            if (!m_socket.recv(reply, zmq::recv_flags::dontwait)) {
                continue;
            }
            const json decoded = json::from_msgpack(reply.data<uint8_t>(), reply.data<uint8_t>() + reply.size());
            if (decoded.is_object() && decoded.value(ret_val_key, json()) == "OK") {
                return decoded.at(data_key).at("pid").get<int>();
            }
            return 0;
        }
        if (childEnded(child)) {
            return -1;  // the child gave up (its port was taken, say) and is reaped
        }
    }
    return 0;
}

void PostprocessorWorker::start_worker(int port_step)
{
    KZ_TRACE_SCOPE(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::start_worker");
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_running) {
        return;
    }
    for (const int port : workerPortsGet(m_port.load(), port_step)) {
        m_port = port;
        connectTo(port);
        applySocketOptions(m_socket_timeout_sec);
        WorkerArguments arguments;
        arguments.script_path = m_settings.script_path;
        arguments.parent_pid = static_cast<int>(::getpid());
        arguments.port = port;
        arguments.protocol = m_settings.protocol;
        arguments.ipc_dir = m_settings.ipc_dir;
        arguments.memory_limit_MB = m_settings.memory_limit_MB;
        arguments.time_limit_sec = m_settings.time_limit_sec;
        const std::string argument_string = workerArgumentString(arguments);
        KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::start_worker",
                              "Starting python worker process on port_id %i: '%s %s'", port,
                              m_settings.interpreter_path.c_str(), argument_string.c_str());
        const int child = run_python_script(m_settings.interpreter_path, argument_string,
                                            {std::string(kWorkerSecretVariable) + "=" + m_settings.secret});
        int reported = 0;
        try {
            reported = provenPidGet(child);
        } catch (const std::exception& error) {
            KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::start_worker",
                                  "get_python_pid() on port_id %i throws %s", port, error.what());
        }
        if (reported == child) {
            KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::start_worker",
                                  "Worker started OK on port_id %i", port);
            m_pid = child;
            m_running = true;
            return;
        }
        KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::start_worker",
                              "Failed to start worker on port_id %i: pid mismatch (actual %i; expected %i)", port,
                              reported, child);
        disconnect();
        if (reported >= 0) {
            childTerminateAndReap(child, kTerminateGrace);  // a child that did not prove itself never lingers
        }
    }
    m_running = false;
    m_pid = 0;
    m_port = -1;
    KZ_ERROR_ADD(ERROR, ERR_RESOURCE_ACCESS,
                 "Python postprocessor: Failed to start worker: all allowed TCP ports are busy or not responding");
}

void PostprocessorWorker::restart_worker(int port_step)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        childTerminateAndReap(m_pid, kTerminateGrace);
        m_pid = 0;
        m_running = false;
    }
    start_worker(port_step);
}

bool PostprocessorWorker::check_worker()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return checkLocked();
}

bool PostprocessorWorker::checkLocked()
{
    const auto trace = [this](const char* text) {
        KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessorWorker::check_worker", text,
                              m_port.load());
    };
    if (!m_running) {
        trace("Worker is not running on port_id %i");
        return false;
    }
    if (m_pid < 1) {
        trace("Worker process is not alive on port_id %i");
        return false;
    }
    if (childEnded(m_pid)) {
        trace("Worker process is not alive on port_id %i");
        m_pid = 0;
        return false;
    }
    json reply;
    try {
        reply = exchange({{"action", "get_info"}});
    } catch (const KZException& error) {
        if (isTimeout(error)) {
            trace("Worker is not responding (socket timeout) on port_id %i");
        } else {
            KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessorWorker::check_worker",
                                  "Worker check on port_id %i throws exception: %s", m_port.load(), error.what());
        }
        return false;
    }
    if (reply.at(ret_val_key).get<std::string>() != "OK") {
        trace("Worker running, but does not return OK on port_id %i");
        return false;
    }
    if (reply.at(data_key).at("binded_addr").get<std::string>().empty()) {
        trace("Worker running, but is not bound on port_id %i");
        return false;
    }
    trace("Worker is running on port_id %i");
    return true;
}

void PostprocessorWorker::stop_worker(bool close_socket)
{
    KZ_TRACE_SCOPE_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::stop_worker", " %i", m_port.load());
    std::lock_guard<std::mutex> lock(m_lock);
    if (close_socket) {
        disconnect();
        m_socket.close();
    }
    // Also a process that was started but never proved itself, or one that
    // hangs, is ended and reaped: no worker outlives its pool.
    childTerminateAndReap(m_pid, kTerminateGrace);
    m_running = false;
    m_pid = 0;
    KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::stop_worker",
                          "Worker stopped on port_id %i", m_port.load());
}

json PostprocessorWorker::exchange(const json& request)
{
    const std::vector<uint8_t> bytes = json::to_msgpack(request);
    const auto timeoutError = [&request] {
        KZ_ERROR_ADD(ERROR, ERR_TIMEOUT,
                     "Python postprocessor: send_request: socket timeout; command=" +
                         request.value("action", json()).dump());
    };
    if (!m_socket.send(zmq::buffer(bytes), zmq::send_flags::none)) {
        timeoutError();
    }
    // Waits up to the socket time-out for the reply, in slices, so that a
    // process that ended meanwhile is noticed at once (and reaped).
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeoutMilliseconds(m_socket_timeout_sec));
    zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
    zmq::message_t message;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timeoutError();
        }
        if (zmq::poll(&item, 1, std::min(left, kExchangePollSlice)) > 0 &&
            m_socket.recv(message, zmq::recv_flags::dontwait)) {
            break;
        }
        if (m_pid > 0 && childEnded(m_pid)) {
            m_pid = 0;
            timeoutError();
        }
    }
    json reply = json::from_msgpack(message.data<uint8_t>(), message.data<uint8_t>() + message.size());
    if (!reply.is_object() || !reply.contains(ret_val_key)) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                     "Python postprocessor: send_request: key 'rv' missing JSON reply; command=" +
                         request.value("action", json()).dump());
    }
    return reply;
}

bool PostprocessorWorker::processEnded()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_running && m_pid > 0 && !childEnded(m_pid)) {
        return false;
    }
    m_pid = 0;
    return true;
}

json PostprocessorWorker::send_request(const json& request)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return exchange(request);
}

int PostprocessorWorker::get_python_pid()
{
    KZ_TRACE_SCOPE(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::get_python_pid");
    const json reply = send_request({{"action", "get_info"}});
    if (reply.at(ret_val_key).get<std::string>() != "OK") {
        return 0;
    }
    return reply.at(data_key).at("pid").get<int>();
}

float PostprocessorWorker::get_time_limit()
{
    const json reply = send_request({{"action", "get_info"}});
    if (reply.at(ret_val_key).get<std::string>() != "OK") {
        return -1.0f;
    }
    return reply.at(data_key).at("time_limit").get<float>();
}

json PostprocessorWorker::exchangeAfterTimeoutChecked(const json& request, const char* operation)
{
    std::exception_ptr timeout;
    try {
        return send_request(request);
    } catch (const KZException& error) {
        if (!isTimeout(error)) {
            throw;
        }
        timeout = std::current_exception();
    }
    // A process that still exists but does not answer is hung, not dead.
    if (processEnded()) {
        KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, operation,
                              "%s on port_id: %i : Socket timeout, process is dead", operation, m_port.load());
        return socketTimeoutReply();
    }
    KZ_TRACE_POINT_PRINTF(PostprocessClient, KZTrace::lvlDetailed, operation,
                          "%s on port_id: %i : Socket timeout, process is alive", operation, m_port.load());
    std::rethrow_exception(timeout);  // a live process that does not answer: the caller decides
}

json PostprocessorWorker::configure(const std::filesystem::path& script_path, const json& document)
{
    KZ_TRACE_SCOPE_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::worker_configure", " %i",
                          m_port.load());
    if (script_path.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Python postprocessor: configure: Python file is not specified");
    }
    const json request = {{"action", "add_pp"},
                          {"json_config", document},
                          {"pp_path", script_path.string()},
                          {secret_key, m_settings.secret}};
    return exchangeAfterTimeoutChecked(request, "PostprocessorWorker::configure");
}

json PostprocessorWorker::forward(const std::string& pp_id, const BasicTensorVector& tensors)
{
    KZ_TRACE_SCOPE_PRINTF(PostprocessClient, KZTrace::lvlDetailed, "PostprocessClient::worker_forward", " %i",
                          m_port.load());
    json tensor_list = json::array();
    json details_list = json::array();
    for (const BasicTensor& tensor : tensors) {
        tensor_list.push_back(tensor2json(tensor));
        details_list.push_back(tensor2details(tensor));
    }
    const json request = {{"action", "forward"},
                          {"details_list", std::move(details_list)},
                          {"pp_id", pp_id},
                          {secret_key, m_settings.secret},
                          {"tensor_list", std::move(tensor_list)}};
    return exchangeAfterTimeoutChecked(request, "PostprocessorWorker::forward");
}

void PostprocessorWorker::delete_postprocessor(const std::string& pp_id)
{
    const json reply = send_request({{"action", "release_pp"}, {"pp_id", pp_id}, {secret_key, m_settings.secret}});
    if (reply.at(ret_val_key).get<std::string>() != "OK") {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Python postprocessor: delete_postprocessor failed");
    }
}

json PostprocessorWorker::tensor2json(const BasicTensor& tensor)
{
    const auto* bytes = static_cast<const uint8_t*>(tensor.m_data);
    const size_t size = static_cast<size_t>(tensor.m_linear_size * tensor.m_elem_size);
    return {{"nd", true},
            {"type", tensor.numpyTypeGet()},
            {"kind", ""},
            {"shape", tensor.m_shape},
            {"data", json::binary_t(bytes == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + size))}};
}

json PostprocessorWorker::tensor2details(const BasicTensor& tensor)
{
    const auto& quant = tensor.m_quant_params;
    const bool per_tensor = quant.m_axis < 0;
    json quantization = json::array({0.0, 0});
    if (per_tensor && !quant.m_scales.empty()) {
        quantization = json::array({quant.m_scales[0].m_scale, quant.m_scales[0].m_zero});
    }
    return {{"name", tensor.m_name},
            {"index", tensor.m_id},
            {"shape", tensor.m_shape},
            {"shape_signature", tensor.m_shape},
            {"dtype", tensor.numpyTypeGet()},
            {"quantization", std::move(quantization)},
            {"quantization_parameters",
             {{"scales", quant.quant_scales<double>()},
              {"zero_points", quant.quant_zeros<int64_t>()},
              {"quantized_dimension", per_tensor ? -1 : quant.m_axis}}},
            {"sparsity_parameters", ""}};
}

int PostprocessorWorker::pidGet()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pid;
}

int PostprocessorWorker::portGet()
{
    return m_port;
}

bool PostprocessorWorker::runningGet()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_running;
}

}  // namespace KZ
