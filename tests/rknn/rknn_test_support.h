#pragma once
// Helpers of the RKNN plug-in tests: host files under a sysroot of the
// test's own, model files and scenarios of the stand-in NPU runtime library,
// tasks as the agent makes them, their completions, and the stand-in's
// computation done again here.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_plugins/include/kz_plugin_async_support.h"
#include "runtime_plugins/rknn/standin/rknn_standin_controls.h"

namespace kzrknn {

using KZ::json;
namespace fs = std::filesystem;

// A directory of the test's own, removed at the end.
class TempDir {
public:
    TempDir()
    {
        static std::atomic<int> counter{0};
        m_path = fs::temp_directory_path() / ("kz_rknn_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        fs::create_directories(m_path);
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }

    // Writes bytes to the path below this directory; returns the full path.
    std::string write(const std::string& relative, const std::string& bytes) const
    {
        const fs::path file = m_path / fs::path(relative).relative_path();
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        return file.string();
    }

private:
    fs::path m_path;
};

// The host files the plug-in reads: KZ_PLUGIN_SYSROOT names this directory
// while the object lives.
class Sysroot : public TempDir {
public:
    Sysroot() { ::setenv("KZ_PLUGIN_SYSROOT", path().c_str(), 1); }
    ~Sysroot() { ::unsetenv("KZ_PLUGIN_SYSROOT"); }

    // A copy of the stand-in library's file at the absolute host path.
    void library(const std::string& absolute) const
    {
        const fs::path target = path() / fs::path(absolute).relative_path();
        fs::create_directories(target.parent_path());
        fs::copy_file(KZ_RKNN_STANDIN_FILE, target, fs::copy_options::overwrite_existing);
    }
};

inline void scenarioSet(const json& scenario = json::object())
{
    if (kz_standin_rknn_scenario_set(scenario.dump().c_str()) != 0) {
        throw std::runtime_error("scenario refused: " + scenario.dump());
    }
}

inline int64_t calls(const char* function)
{
    return kz_standin_rknn_calls(function);
}

// Waits up to 20 s for condition; whether it came true.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Releases the stand-in's latch at the end of a test whatever happened.
struct LatchHeld {
    LatchHeld() { kz_standin_rknn_latch_hold(1); }
    ~LatchHeld() { kz_standin_rknn_latch_hold(0); }
    LatchHeld(const LatchHeld&) = delete;
    LatchHeld& operator=(const LatchHeld&) = delete;
};

// A tensor entry of a model file.
inline json tensor(const std::vector<uint32_t>& dims, const std::string& type, const json& extra = json::object())
{
    json made = {{"dims", dims}, {"type", type}};
    made.update(extra);
    return made;
}

// A list of tensor entries: one entry alone (brace-initialised lists of one
// object collapse to the object) is made a list.
inline json tensorList(const json& entries)
{
    return entries.is_object() ? json::array({entries}) : entries;
}

// A model of one uint8 input of n elements and the given outputs.
inline json byteModel(uint32_t n, const json& outputs)
{
    return {{"inputs", json::array({tensor({1, n}, "uint8")})}, {"outputs", tensorList(outputs)}};
}

// A model-parameter document for the device; a non-null checksum is added.
inline json document(const std::string& device = "RK3588", const char* checksum = nullptr)
{
    json made = {{"ConfigVersion", 10}, {"DEVICE", json::array({{{"RuntimeAgent", "RKNN"}, {"DeviceType", device}}})}};
    if (checksum != nullptr) {
        made["Checksum"] = checksum;
    }
    return made;
}

// A uint8 tensor holding the bytes.
inline KZ::BasicTensor byteTensor(const std::vector<uint8_t>& bytes)
{
    KZ::BasicTensor made(0, "input", {1, bytes.size()}, KZ_UINT8);
    std::memcpy(made.m_data, bytes.data(), bytes.size());
    return made;
}

inline std::vector<uint8_t> bytesOf(const KZ::BasicTensor& tensor)
{
    const auto* data = static_cast<const uint8_t*>(tensor.m_data);
    return std::vector<uint8_t>(data, data + tensor.m_linear_size * tensor.m_elem_size);
}

// Completions, in arrival order.
class Completions {
public:
    struct Done {
        int32_t frame;
        std::string error;
        KZ::BasicTensorVector outputs;
    };

    KZ::RuntimeAgentIf::Completion completion()
    {
        return [this](KZ::RuntimeAgentIf::TensorContainer&& outputs, KZ::RuntimeAgentIf::TaskInfo&& info) {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_done.push_back({info.m_frame, info.m_error, std::move(outputs.m_tensors)});
            m_changed.notify_all();
        };
    }

    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(20), [&] { return m_done.size() >= count; });
    }

    size_t count()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_done.size();
    }

    // The completion of frame; fails the test's expectations when absent.
    Done& of(int32_t frame)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        for (Done& done : m_done) {
            if (done.frame == frame) {
                return done;
            }
        }
        throw std::runtime_error("no completion of frame " + std::to_string(frame));
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Done> m_done;
};

// A task as the agent makes it, for the model file text (at model_path).
inline KZ::AsyncTaskPtr task(const json& model, int32_t frame, KZ::BasicTensorVector inputs, Completions& completions,
                             const json& doc = document(), const std::string& model_path = "/models/m.rknn")
{
    auto made = std::make_shared<KZ::AsyncTask>();
    const std::string text = model.dump();
    made->device_type = doc["DEVICE"][0].value("DeviceType", std::string());
    made->device_mask = ~uint64_t(0);
    made->model_path = model_path;
    made->model_data = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
    made->params_json = std::make_shared<const json>(doc);
    made->inputs = std::move(inputs);
    made->task_info.m_frame = frame;
    made->task_info.m_job = 1;
    made->setCompletion(completions.completion());
    return made;
}

inline KZ::BasicTensorVector oneInput(const std::vector<uint8_t>& bytes)
{
    KZ::BasicTensorVector inputs;
    inputs.push_back(byteTensor(bytes));
    return inputs;
}

// The stand-in's value of output k, element j, for the first input's values
// x, before any conversion: x[j mod n] * (k + 1) + j.
inline double computed(const std::vector<double>& x, size_t k, size_t j)
{
    return x[j % x.size()] * double(k + 1) + double(j);
}

// The same, stored in an unsigned 8-bit output.
inline uint8_t computedByte(const std::vector<double>& x, size_t k, size_t j)
{
    const double v = std::fmod(std::nearbyint(computed(x, k, j)), 256.0);
    return static_cast<uint8_t>(v < 0 ? v + 256.0 : v);
}

inline std::vector<double> valuesOf(const std::vector<uint8_t>& bytes)
{
    return std::vector<double>(bytes.begin(), bytes.end());
}

}  // namespace kzrknn
