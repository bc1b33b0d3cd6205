#pragma once
// Helpers of the DEEPX plug-in tests: scenarios and model files of the
// stand-in DEEPX library, a host with device nodes, and the stand-in's
// inference computed again here.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_plugins/deepx/standin/dxrt_standin_controls.h"
#include "tests/support/kz_loaded_plugin.h"
#include "tests/support/kz_python_helpers.h"
#include "tests/support/kz_test_support.h"

namespace kzdeepx {

using KZ::json;

inline void scenarioSet(const json& scenario)
{
    if (kz_standin_dxrt_scenario_set(scenario.dump().c_str()) != 0) {
        throw std::runtime_error("scenario refused: " + scenario.dump());
    }
}

// A scenario of count accelerators with default status.
inline json accelerators(int count, const json& attributes = json::object())
{
    json devices = json::array();
    for (int i = 0; i < count; ++i) {
        devices.push_back(attributes);
    }
    return {{"devices", devices}};
}

// A host whose /dev holds the given entries (files; a name ending in "/" is
// a directory); KZ_PLUGIN_SYSROOT names it while the object lives.
class Host {
public:
    explicit Host(const std::vector<std::string>& dev_entries)
        : m_sysroot_env("KZ_PLUGIN_SYSROOT", m_dir.path().string())
    {
        const std::filesystem::path dev = m_dir.path() / "dev";
        std::filesystem::create_directories(dev);
        for (const std::string& entry : dev_entries) {
            if (!entry.empty() && entry.back() == '/') {
                std::filesystem::create_directories(dev / entry);
            } else {
                std::filesystem::create_directories((dev / entry).parent_path());
                std::ofstream(dev / entry) << "";
            }
        }
    }

private:
    kztest::ScratchDir m_dir;
    kztest::ScopedEnv m_sysroot_env;
};

// A model file of the stand-in in a directory of its own, removed at the end.
class ModelFile {
public:
    explicit ModelFile(const json& model, const std::string& name = "model.dxnn")
    {
        m_path = (m_dir.path() / name).string();
        std::ofstream(m_path) << model.dump();
    }
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    const std::string& path() const { return m_path; }

private:
    kztest::ScratchDir m_dir;
    std::string m_path;
};

// A model of one uint8 input of the shape and the given outputs.
inline json model(const std::vector<int64_t>& input_shape, const json& outputs = json::array({{{"shape", {8}}, {"type", 2}}}))
{
    return {{"inputs", json::array({{{"shape", input_shape}}})}, {"outputs", outputs}};
}

// The stand-in's element j of output k for the input bytes x (its
// documented computation), as the value stored for the type code.
inline double standinValue(const std::vector<uint8_t>& x, size_t k, size_t j, int type)
{
    const int64_t v = (int64_t(x.empty() ? 0 : x[j % x.size()]) * int64_t(k + 1) + int64_t(j)) % 256;
    if (type == 1) {
        return double(v) / 2.0;
    }
    if (type == 3) {
        return double(v - 128);
    }
    return double(v);
}

// While the object lives, the stand-in holds every callback back.
class CallbacksHeld {
public:
    CallbacksHeld() { kz_standin_dxrt_callbacks_hold(1); }
    ~CallbacksHeld() { release(); }
    void release() { kz_standin_dxrt_callbacks_hold(0); }
};

// The option of the last engine made.
inline json lastOption()
{
    std::vector<char> text(kz_standin_dxrt_last_option(nullptr, 0) + 1);
    kz_standin_dxrt_last_option(text.data(), text.size());
    return json::parse(text.data());
}

// The plug-in built beside the test executable; its runtime is released
// before it is unloaded.
class DeepxPlugin : public kztest::LoadedPlugin {
public:
    DeepxPlugin() : kztest::LoadedPlugin("deepx_plugin.kzp") {}
    ~DeepxPlugin() { cleanup(); }
};

}  // namespace kzdeepx
