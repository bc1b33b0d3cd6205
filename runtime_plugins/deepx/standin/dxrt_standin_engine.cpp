// The stand-in's inference engine: a model file of its own (see dxrt.h),
// submissions queued to the engine's worker threads, which compute the
// documented outputs into the submission's buffer and call the callback.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <atomic>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime_plugins/deepx/standin/dxrt.h"
#include "runtime_plugins/deepx/standin/dxrt_standin_machine.h"

namespace dxrt {

// Unlisted codes, NONE_TYPE among them, count as one byte. elementStore writes one byte for the
// same codes, so the stride in run and the bytes stored agree; a new type has to be added in both
// switches.
uint64_t ElementSize(DataType type)
{
    switch (type) {
    case FLOAT: case INT32: case UINT32: return 4;
    case UINT16: case INT16: return 2;
    case INT64: case UINT64: return 8;
    default: return 1;
    }
}

Tensor::Tensor(std::string name, std::vector<int64_t> shape, DataType type, void* data)
    : m_name(std::move(name)), m_shape(std::move(shape)), m_type(type), m_data(data)
{
}

// The product starts at 1, so an empty shape is a scalar of one element, while a zero dimension
// makes the size 0. Shape [2, 3] of FLOAT gives 6 * 4 = 24 bytes.
uint64_t Tensor::size_in_bytes() const
{
    uint64_t count = 1;
    for (const int64_t dimension : m_shape) {
        count *= static_cast<uint64_t>(dimension);
    }
    return count * ElementSize(m_type);
}

namespace {

using nlohmann::json;

struct Port {
    std::string name;
    std::vector<int64_t> shape;
    DataType type = UINT8;

    // Goes through a temporary Tensor so that a port and the tensors handed out for it share one
    // size formula.
    uint64_t bytes() const { return Tensor(name, shape, type, nullptr).size_in_bytes(); }
};

// One queued submission. The buffers and user_arg are borrowed: input is read and output written
// only when a worker runs the job, so both must stay valid until the callback.
struct Job {
    const uint8_t* input;
    void* user_arg;
    uint8_t* output;
    std::chrono::steady_clock::time_point due;
};

// A missing name becomes "tensor" plus the position in the list, such as "tensor0". A missing
// shape raises, which the EngineState constructor reports as an invalid model.
std::vector<Port> portsOf(const json& list, DataType default_type)
{
    std::vector<Port> ports;
    for (const json& entry : list) {
        Port port;
        port.name = entry.value("name", std::string("tensor") + std::to_string(ports.size()));
        port.shape = entry.at("shape").get<std::vector<int64_t>>();
        for (const int64_t dimension : port.shape) {
            // Sizes are computed unsigned, where a negative dimension would turn into a huge
            // count.
            if (dimension < 0) {
                throw std::invalid_argument("negative dimension");
            }
        }
        port.type = static_cast<DataType>(entry.value("type", static_cast<int32_t>(default_type)));
        ports.push_back(std::move(port));
    }
    return ports;
}

template <typename T>
void store(uint8_t* at, T value)
{
    // Outputs are packed without gaps, so an element may be misaligned for its type: a FLOAT
    // output after a 3-byte UINT8 one starts at offset 3. Copying bytes avoids a misaligned write.
    std::memcpy(at, &value, sizeof value);
}

// run passes v in 0 to 255. For v = 147, FLOAT stores 73.5 and INT8 stores 19; the INT8 shift maps
// the range onto -128 to 127.
void elementStore(uint8_t* at, DataType type, int64_t v)
{
    switch (type) {
    case FLOAT: store(at, static_cast<float>(v) / 2.0f); break;
    case INT8: store(at, static_cast<int8_t>(v - 128)); break;
    case UINT16: store(at, static_cast<uint16_t>(v)); break;
    case INT16: store(at, static_cast<int16_t>(v)); break;
    case INT32: store(at, static_cast<int32_t>(v)); break;
    case INT64: store(at, static_cast<int64_t>(v)); break;
    case UINT32: store(at, static_cast<uint32_t>(v)); break;
    case UINT64: store(at, static_cast<uint64_t>(v)); break;
    default: store(at, static_cast<uint8_t>(v)); break;
    }
}

// The model file's text. Only a regular file is read, opened without
// blocking: a FIFO would wait for a writer.
std::string modelFileRead(const std::string& model_path)
{
    const int fd = ::open(model_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    // The check is made on the open descriptor, so it concerns the very file that is read below.
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("dxrt: cannot open model " + model_path);
    }
    std::string text;
    char chunk[4096];
    ssize_t count = 0;
    // An interrupted read leaves count at -1: the loop goes on and appends nothing. It ends with 0
    // at the end of the file, or with a negative count on a real error, which is tested after the
    // close.
    while ((count = ::read(fd, chunk, sizeof chunk)) > 0 || (count < 0 && errno == EINTR)) {
        text.append(chunk, static_cast<size_t>(std::max<ssize_t>(count, 0)));
    }
    ::close(fd);
    if (count < 0) {
        throw std::runtime_error("dxrt: cannot read model " + model_path);
    }
    return text;
}

}  // namespace

// Outside the unnamed namespace because the header declares dxrt::EngineState for the engine's
// unique_ptr.
class EngineState {
public:
    EngineState(const std::string& model_path, const InferenceOption& option)
    {
        const std::string text = modelFileRead(model_path);
        json model;
        try {
            model = json::parse(text);
            m_version = model.value("version", std::string("8"));
            m_inputs = portsOf(model.value("inputs", json::array({{{"name", "input"}, {"shape", {8}}}})), UINT8);
            m_outputs = portsOf(model.value("outputs", json::array({{{"name", "output"}, {"shape", {8}}}})), UINT8);
            m_latency = std::chrono::duration<double, std::milli>(model.value("latency_ms", 0.0));
            m_fail_prefix = model.value("fail_input_prefix", std::string());
        } catch (const std::exception& error) {
            throw std::runtime_error("dxrt: invalid model " + model_path + ": " + error.what());
        }
        // Checked outside the try block, so the text reaches the caller as written, without the
        // "invalid model" prefix.
        if (model.contains("load_error")) {
            throw std::runtime_error(model.at("load_error").get<std::string>());
        }
        for (const Port& input : m_inputs) {
            m_input_size += input.bytes();
        }
        for (const Port& output : m_outputs) {
            m_output_size += output.bytes();
        }
        m_device = option.devices.empty() ? 0 : option.devices.front();
        // Comes after the model checks: a constructor that throws never runs the destructor, so a
        // bad model must not be admitted without its engineReleased.
        standin::engineAdmit(m_device, model_path, option);
        // Clamped to 1 to 4 workers: a max_load of 0 gives 1, one of 9 gives 4. With several
        // workers, callbacks may arrive in another order than the submissions.
        const int workers = option.max_load < 1 ? 1 : (option.max_load > 4 ? 4 : option.max_load);
        for (int i = 0; i < workers; ++i) {
            m_workers.emplace_back([this] { work(); });
        }
    }

    ~EngineState()
    {
        {
            // Set under the mutex so that a worker between testing its condition and going to
            // sleep cannot miss the wake-up. Workers still drain the queue, so joining them waits
            // for every callback.
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        for (std::thread& worker : m_workers) {
            worker.join();
        }
        standin::engineReleased();
    }

    void submit(void* input, void* user_arg, void* output)
    {
        if (input == nullptr || output == nullptr) {
            throw std::invalid_argument("dxrt: RunAsync without input or output buffer");
        }
        // Called before queueing and without the mutex; if it raises, no job is queued and no
        // callback follows.
        standin::submissionAdmit(m_device);
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_jobs.push_back({static_cast<const uint8_t*>(input), user_arg, static_cast<uint8_t*>(output),
                              std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_latency)});
        }
        m_changed.notify_one();
    }

    void callbackSet(InferenceEngine::Callback callback)
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_callback = std::move(callback);
    }

    TensorPtrs inputs(void* data) const
    {
        TensorPtrs tensors;
        for (const Port& input : m_inputs) {
            tensors.push_back(std::make_shared<Tensor>(input.name, input.shape, input.type, data));
        }
        return tensors;
    }

    const std::string& version() const { return m_version; }
    uint64_t inputSize() const { return m_input_size; }
    uint64_t outputSize() const { return m_output_size; }

private:
    // Worker threads take jobs until the engine stops and none is left.
    void work()
    {
        // The job and a copy of the callback are taken under the mutex, but the wait, the
        // computation and the callback run without it, so a callback may submit again.
        for (;;) {
            Job job;
            InferenceEngine::Callback callback;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_jobs.empty()) {
                    return;
                }
                job = m_jobs.front();
                m_jobs.pop_front();
                callback = m_callback;
            }
            standin::holdWait();
            // The due time counts from the submission, so time spent queued or held is part of the
            // latency, not added to it.
            std::this_thread::sleep_until(job.due);
            TensorPtrs outputs = run(job);
            if (callback) {
                try {
                    callback(outputs, job.user_arg);
                } catch (...) {
                    // The runtime's thread goes on whatever the callback did.
                }
            }
            standin::submissionEnded();
        }
    }

    bool marked(const uint8_t* input) const
    {
        const uint64_t first = m_inputs.empty() ? 0 : m_inputs.front().bytes();
        // The size test keeps the comparison inside the first input. An empty prefix marks
        // nothing.
        return !m_fail_prefix.empty() && first >= m_fail_prefix.size() &&
               std::memcmp(input, m_fail_prefix.data(), m_fail_prefix.size()) == 0;
    }

    TensorPtrs run(const Job& job) const
    {
        TensorPtrs outputs;
        if (marked(job.input)) {
            return outputs;
        }
        const uint64_t n = m_inputs.empty() ? 0 : m_inputs.front().bytes();
        uint8_t* at = job.output;
        for (size_t k = 0; k < m_outputs.size(); ++k) {
            const Port& port = m_outputs[k];
            const uint64_t size = ElementSize(port.type);
            const uint64_t count = port.bytes() / size;
            for (uint64_t j = 0; j < count; ++j) {
                // Without input bytes x is 0, which also avoids a modulo by zero. Example: N = 8,
                // k = 1, j = 11 reads byte 3; if that is 200, v = (400 + 11) % 256 = 155.
                const int64_t x = n == 0 ? 0 : job.input[j % n];
                elementStore(at + j * size, port.type, (x * int64_t(k + 1) + int64_t(j)) % 256);
            }
            outputs.push_back(std::make_shared<Tensor>(port.name, port.shape, port.type, at));
            at += port.bytes();
        }
        return outputs;
    }

    std::string m_version;
    std::vector<Port> m_inputs;
    std::vector<Port> m_outputs;
    std::chrono::duration<double, std::milli> m_latency{0};
    std::string m_fail_prefix;
    uint64_t m_input_size = 0;
    uint64_t m_output_size = 0;
    int m_device = 0;

    // Guards m_jobs, m_stopping and m_callback. The model's fields are set before the workers
    // start and only read afterwards, so they need no lock.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    InferenceEngine::Callback m_callback;
    std::vector<std::thread> m_workers;
};

InferenceEngine::InferenceEngine(const std::string& model_path, const InferenceOption& option)
    : m_state(std::make_unique<EngineState>(model_path, option))
{
}

// Defaulted here, where EngineState is complete, as the unique_ptr needs to delete it.
InferenceEngine::~InferenceEngine() = default;

std::string InferenceEngine::GetModelVersion() const
{
    return m_state->version();
}

TensorPtrs InferenceEngine::GetInputs(void* data, uint64_t /*physical_address*/) const
{
    return m_state->inputs(data);
}

uint64_t InferenceEngine::GetInputSize() const
{
    return m_state->inputSize();
}

uint64_t InferenceEngine::GetOutputSize() const
{
    return m_state->outputSize();
}

void InferenceEngine::RegisterCallback(Callback callback)
{
    m_state->callbackSet(std::move(callback));
}

int InferenceEngine::RunAsync(void* input, void* user_arg, void* output)
{
    // Shared by all engines. A number is taken only after submit succeeds, and the callback may
    // already have run by then, so user_arg is what identifies a submission there.
    static std::atomic<int> numbers{0};
    m_state->submit(input, user_arg, output);
    return numbers++;
}

}  // namespace dxrt
