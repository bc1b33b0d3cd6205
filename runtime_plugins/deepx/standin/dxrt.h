#pragma once
// Class interface of the DEEPX runtime library (libdxrt.so), namespace dxrt.
// This build has no DEEPX accelerator: the library behind this header is a
// stand-in that simulates accelerators from a scenario (see
// dxrt_standin_controls.h) and runs model files of its own:
//
// Model file: one JSON object
//   "version"     the model format version text (default "8")
//   "inputs"      list of {"name", "shape": [...]}, uint8 elements
//                 (default one input "input" of shape [8])
//   "outputs"     list of {"name", "shape": [...], "type": type code}
//                 (default one output "output" of shape [8], type 2)
//   "latency_ms"  time between a submission and its callback (default 0)
//   "load_error"  text: the engine's constructor raises it
//   "fail_input_prefix" text: a submission whose input begins with it is
//                 called back with no output tensors
// A file that cannot be read as such JSON makes the constructor raise.
//
// Inference: with x the bytes of the first input (N of them), element j of
// output k holds v = (x[j mod N] * (k + 1) + j) mod 256, stored as v / 2 for
// FLOAT, v - 128 for INT8 and v for every other type. The outputs lie one
// after the other, without gaps, in the output buffer of the submission.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#define DXRT_API __attribute__((visibility("default")))

namespace dxrt {

// Element type codes of tensors.
enum DataType : int32_t {
    NONE_TYPE = 0,
    FLOAT = 1,
    UINT8 = 2,
    INT8 = 3,
    UINT16 = 4,
    INT16 = 5,
    INT32 = 6,
    INT64 = 7,
    UINT32 = 8,
    UINT64 = 9,
};

// Bytes of one element of a type code (1 for a code outside the table).
DXRT_API uint64_t ElementSize(DataType type);

class DXRT_API Tensor {
public:
    Tensor(std::string name, std::vector<int64_t> shape, DataType type, void* data);
    const std::string& name() const { return m_name; }
    const std::vector<int64_t>& shape() const { return m_shape; }
    DataType type() const { return m_type; }
    void* data() const { return m_data; }
    // Element count times element size.
    uint64_t size_in_bytes() const;

private:
    std::string m_name;
    std::vector<int64_t> m_shape;
    DataType m_type;
    void* m_data;
};
using TensorPtr = std::shared_ptr<Tensor>;
using TensorPtrs = std::vector<TensorPtr>;

// Largest number of tasks one engine runs at the same time.
DXRT_API int GetTaskMaxLoad();

// One accelerator, by its index.
class DXRT_API Device {
public:
    explicit Device(int id) : m_id(id) {}
    int id() const { return m_id; }

private:
    int m_id;
};

// The accelerators present, in index order.
DXRT_API std::vector<std::shared_ptr<Device>> CheckDevices();

// What a status reading holds besides its texts.
struct DeviceInfo {
    uint64_t mem_size = 0;     // bytes
    uint16_t ddr_freq = 0;     // MHz
    int32_t num_dma_ch = 0;    // DMA channels
};

// One reading of an accelerator's status.
class DXRT_API DeviceStatus {
public:
    static DeviceStatus GetCurrentStatus(std::shared_ptr<Device> device);

    DeviceInfo Info() const { return m_info; }
    std::string DeviceTypeStr() const { return m_type; }
    std::string DeviceVariantStr() const { return m_variant; }
    std::string BoardTypeStr() const { return m_board; }
    std::string MemoryTypeStr() const { return m_memory; }
    // Per DMA channel: degrees Celsius, millivolts, MHz (0 for a channel the
    // reading does not have).
    int Temperature(int channel) const;
    uint32_t Voltage(int channel) const;
    uint32_t NpuClock(int channel) const;

    struct Channel {
        int temperature = 0;
        uint32_t voltage = 0;
        uint32_t clock = 0;
    };

private:
    DeviceInfo m_info;
    std::string m_type;
    std::string m_variant;
    std::string m_board;
    std::string m_memory;
    std::vector<Channel> m_channels;
};

// How an engine is made: on which accelerators, and how it runs.
struct InferenceOption {
    std::vector<int> devices;  // accelerator indexes; empty: every one
    int core_mask = 0;         // 0: every core of the accelerator
    bool exclusive = false;    // the engine runs its tasks on its own queue
    int max_load = 1;          // tasks run at the same time (1 to 4 are simulated)
};

class EngineState;

class DXRT_API InferenceEngine {
public:
    using Callback = std::function<int(TensorPtrs& outputs, void* user_arg)>;

    // Loads the model onto the first accelerator of the option's list.
    InferenceEngine(const std::string& model_path, const InferenceOption& option);
    // Waits until every submission has been called back.
    ~InferenceEngine();
    InferenceEngine(const InferenceEngine&) = delete;
    InferenceEngine& operator=(const InferenceEngine&) = delete;

    std::string GetModelVersion() const;
    // The model's input tensors (with the given data pointer, which may be null).
    TensorPtrs GetInputs(void* data, uint64_t physical_address) const;
    uint64_t GetInputSize() const;
    uint64_t GetOutputSize() const;
    // The function called, on one of the engine's own threads, once per
    // submission; its result is ignored.
    void RegisterCallback(Callback callback);
    // Starts one inference and returns at once: reads GetInputSize() bytes at
    // input, writes GetOutputSize() bytes at output and then calls the
    // callback with user_arg. Returns the submission's number.
    int RunAsync(void* input, void* user_arg, void* output);

private:
    std::unique_ptr<EngineState> m_state;
};

}  // namespace dxrt
