#pragma once
// Helpers for the runtime tests: model-parameter documents for the built-in
// dummy device, frames that carry JSON text, and a collector of results.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_tensor_structs.h"
#include "tests/support/kz_thread_count.h"

namespace kzrt {

using kztest::threadCount;
using kztest::threadCountSettledAt;

using KZ::json;

// A document for the dummy device; device members are added to DEVICE[0].
inline json dummyDocument(const json& device = json::object())
{
    json document = {
        {"ConfigVersion", 13},
        {"Checksum", "0123"},
        {"DEVICE", json::array({{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}}})},
        {"PRE_PROCESS", json::array({{{"InputType", "Tensor"}}})},
        {"MODEL_PARAMETERS", json::array({{{"ModelPath", "/models/dummy_model.bin"}}})},
        {"POST_PROCESS", json::array({{{"OutputPostprocessType", "None"}}})},
    };
    document["DEVICE"][0].update(device);
    return document;
}

// One byte tensor holding text: the dummy device returns it parsed as JSON.
inline KZ::BasicTensorVector textFrame(const std::string& text)
{
    KZ::BasicTensorVector frame(1);
    frame[0].alloc<char>(0, "", {text.size()}, KZ::BasicTensor::quant_params_t(), nullptr);
    std::memcpy(frame[0].data<char>(), text.data(), text.size());
    return frame;
}

inline KZ::BasicTensorVector jsonFrame(const json& value)
{
    return textFrame(value.dump());
}

// Results in delivery order with their frame information.
class ResultLog {
public:
    struct Entry {
        json result;
        std::string info;
    };

    // The callback to give the runtime. It does not move from the result:
    // the runtime checks it for an error after the callback returns.
    std::function<void(json&&, const std::string&)> callback()
    {
        return [this](json&& result, const std::string& info) {
            {
                const std::lock_guard<std::mutex> guard(m_mutex);
                m_entries.push_back({result, info});
            }
            m_changed.notify_all();
        };
    }

    // Waits (generously bounded) until count results arrived.
    bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_entries.size() >= count; });
    }

    std::vector<Entry> entries()
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

}  // namespace kzrt

#include <gtest/gtest.h>

#include <cstdlib>

namespace kzrt {

// The core loads the plug-ins beside the test executable; these tests need
// only the synchronous and the asynchronous test plug-ins.
class AllowedPluginsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("KZ_PLUGINS_ALLOWED", "kzt_sync,kzt_async", 1); }
};

inline ::testing::Environment* const allowed_plugins_environment =
    ::testing::AddGlobalTestEnvironment(new AllowedPluginsEnvironment);  // gtest takes ownership

}  // namespace kzrt

namespace kzrt {

// A callback for runtimes whose results a test does not look at.
inline std::function<void(json&&, const std::string&)> ignoreResults()
{
    return [](json&&, const std::string&) {};
}

}  // namespace kzrt
