#pragma once
// Helpers of the Akida plug-in tests: scenarios and model files of the
// stand-in library, the plug-in loaded beside the test executable, and the
// stand-in's inference computed again here.

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_plugin_catalog.h"
#include "Core/kz_runtime_agent_if.h"
#include "Core/kz_runtime_device_type.h"
#include "Utilities/kz_exception.h"
#include "Utilities/kz_model_parameters.h"
#include "runtime_plugins/akida/standin/akida_standin_controls.h"
#include "tests/support/kz_loaded_plugin.h"

namespace kzakida {

using KZ::json;

// Hardware versions of the architectures the plug-in names.
inline const std::map<std::string, std::vector<int>>& architectureVersions()
{
    static const std::map<std::string, std::vector<int>> versions = {
        {"NSOC_V1", {0xBC, 0x00, 0, 1}},       {"NSOC_V2", {0xBC, 0x00, 0, 2}}, {"TWONODESIP_V1", {0xBC, 0xA1, 3, 6}},
        {"AKD1500_V1", {0xBC, 0xA1, 3, 9}},    {"FPGA_V2", {0xBC, 0xA2, 0, 0}},
    };
    return versions;
}

// A scenario device of a known architecture; attributes are added to it.
inline json device(const std::string& architecture, const std::string& desc, const json& attributes = json::object())
{
    json made = {{"hw_version", architectureVersions().at(architecture)}, {"desc", desc}};
    made.update(attributes);
    return made;
}

// The machine of most tests: [NSOC_V2, NSOC_V2, AKD1500_V1].
inline json threeDevices()
{
    return {{"devices", {device("NSOC_V2", "PCIe/NSoC_v2/0"), device("NSOC_V2", "PCIe/NSoC_v2/1"),
                         device("AKD1500_V1", "PCIe/AKD1500/0")}}};
}

inline void scenarioSet(const json& scenario)
{
    if (kz_standin_akida_scenario_set(scenario.dump().c_str()) != 0) {
        throw std::runtime_error("scenario refused: " + scenario.dump());
    }
}

inline void deviceSet(int index, const json& attributes)
{
    if (kz_standin_akida_device_set(index, attributes.dump().c_str()) != 0) {
        throw std::runtime_error("device attributes refused: " + attributes.dump());
    }
}

// A model file of the stand-in in a directory of its own, removed at the end.
class ModelFile {
public:
    explicit ModelFile(const json& model, const std::string& name = "model.akd")
    {
        static std::atomic<int> counter{0};
        m_dir = std::filesystem::temp_directory_path() /
                ("kz_akida_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        std::filesystem::create_directories(m_dir);
        m_path = (m_dir / name).string();
        std::ofstream(m_path) << model.dump();
    }
    ~ModelFile() { std::filesystem::remove_all(m_dir); }
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::filesystem::path m_dir;
    std::string m_path;
};

// A model of input [h, w, c] and the given outputs ({"dims", "type", "dense"}).
inline json model(std::vector<int> input_dims, const json& outputs = json::array({{{"dims", {1, 1, 10}}}}))
{
    return {{"input_dims", input_dims}, {"outputs", outputs}};
}

// The stand-in's output element j of output k for input values x (its
// documented computation), as the value stored for the type.
inline double standinValue(const std::vector<int64_t>& x, size_t k, size_t j, const std::string& type)
{
    int64_t v = (x[j % x.size()] * int64_t(k + 1) + int64_t(j)) % 256;
    if (v < 0) {
        v += 256;
    }
    if (type == "int8") {
        return double(v - 128);
    }
    if (type == "float32") {
        return double(v) / 2.0;
    }
    return double(v);
}

// The plug-in built beside the test executable, loaded for the object's
// lifetime with its entry points.
class AkidaPlugin : public kztest::LoadedPlugin {
public:
    AkidaPlugin() : kztest::LoadedPlugin("akida_plugin.kzp") {}
};

using kztest::AgentPtr;
using kztest::agentCreate;

// A document choosing an Akida device: DEVICE members as given.
inline json document(const json& device_members)
{
    return {{"ConfigVersion", 10}, {"DEVICE", json::array({device_members})}};
}

inline void configure(KZ::RuntimeAgentIf& agent, const json& doc)
{
    agent.Configure(KZ::ModelParamsReadAccess(doc));
}

// The message line of a system error text (its second line).
inline std::string messageOf(const std::exception& error)
{
    return kztest::messageOf(error.what());
}

// A uint8 tensor of the shape whose element i is (i * 7 + seed) mod 256.
inline KZ::BasicTensor byteTensor(const KZ::BasicTensor::shape_t& shape, int seed = 0)
{
    KZ::BasicTensor tensor(0, "input", shape, KZ_UINT8);
    auto* data = tensor.data<uint8_t>();
    for (uint64_t i = 0; i < tensor.m_linear_size; ++i) {
        data[i] = static_cast<uint8_t>((i * 7 + uint64_t(seed)) % 256);
    }
    return tensor;
}

inline std::vector<int64_t> valuesOf(const KZ::BasicTensor& tensor)
{
    std::vector<int64_t> values;
    const auto* data = tensor.data<uint8_t>();
    for (uint64_t i = 0; i < tensor.m_linear_size; ++i) {
        values.push_back(data[i]);
    }
    return values;
}

}  // namespace kzakida
