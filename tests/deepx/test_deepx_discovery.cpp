// The DEEPX plug-in's runtime through its entry points: accelerators counted
// by their device nodes, their status texts, the library's task load, and
// the one process that may hold the plug-in.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/kz_plugin_host.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/deepx/deepx_test_support.h"
#include "tests/support/kz_plugin_holder_process.h"

namespace {

using kzdeepx::DeepxPlugin;
using kzdeepx::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const multi_process_error =
    "[CRITICAL]Operation failed\nInference runtime deepx_plugin does not support multi-process access\n";

std::string errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

TEST(DeepxDiscovery, NodesGiveOneTypeAndOneStatusObjectPerAccelerator)
{
    // dxrtX is a directory, dxrt and dxrt10 have other lengths; the node in a subdirectory counts.
    const kzdeepx::Host host({"dxrt0", "sub/dxrt1", "dxrtX/", "dxrt", "dxrt10"});
    kzdeepx::scenarioSet(json::parse(R"({"devices": [
        {"type": "ACC", "variant": "M1A", "board": "M.2", "memory": "LPDDR5",
         "memory_bytes": 4295999487, "ddr_mhz": 6400,
         "channels": [{"temperature": 41, "voltage": 750, "clock": 1000},
                      {"temperature": -5, "voltage": 751, "clock": 1001}]},
        {"type": "ACC", "variant": "M1", "board": "H1", "memory": "LPDDR4", "memory_bytes": 1048575,
         "ddr_mhz": 4266, "dma_channels": 0}]})"));
    const DeepxPlugin plugin;
    EXPECT_EQ(plugin.count(), 1);
    std::vector<KZ::RuntimeDeviceType> types(2);
    types[1].m_device_name = "untouched";
    EXPECT_EQ(plugin.types(types.data(), types.size()), 1u);
    EXPECT_EQ(types[0].m_runtime_agent, "DEEPX");
    EXPECT_EQ(types[0].m_device_name, "M1A");
    EXPECT_EQ(types[0].m_device_count, 2);
    EXPECT_EQ(types[0].m_traits.to_ullong(), 7u);
    EXPECT_EQ(types[1].m_device_name, "untouched");

    // Keys in byte order; memory in MiB, rounded down.
    EXPECT_EQ(plugin.text(plugin.status("M1A")),
              R"([{"@Index":0,"Board Type":"M.2","DDR Frequency, MHz":6400,"DDR Type":"LPDDR5",)"
              R"("DMA Channels Status":[{"Channel #":0,"Clock, MHz":1000,"Temperature, C":41,"Voltage, mV":750},)"
              R"({"Channel #":1,"Clock, MHz":1001,"Temperature, C":-5,"Voltage, mV":751}],)"
              R"("Memory Size, MB":4096,"Number of DMA Channels":2,"Type":"ACC","Variant":"M1A"},)"
              R"({"@Index":1,"Board Type":"H1","DDR Frequency, MHz":4266,"DDR Type":"LPDDR4",)"
              R"("DMA Channels Status":[],"Memory Size, MB":0,"Number of DMA Channels":0,"Type":"ACC","Variant":"M1"}])");
}

TEST(DeepxDiscovery, StatusEdgeCases)
{
    struct Case {
        std::vector<std::string> nodes;
        json scenario;
        const char* device_name;
        std::string expected;  // the status text, or the message of the error raised
    };
    const std::vector<Case> cases = {
        {{}, kzdeepx::accelerators(0), "M1A", "[]"},
        // Without a node the library is not asked, even when it lists accelerators.
        {{}, kzdeepx::accelerators(2), "M1A", "[]"},
        {{"dxrt0"}, kzdeepx::accelerators(1), "M1B", "Unrecognized device type M1B"},
        {{"dxrt0"}, kzdeepx::accelerators(1, {{"dma_channels", -3}}), "M1A",
         R"([{"@Index":0,"Board Type":"M.2","DDR Frequency, MHz":6400,"DDR Type":"LPDDR5",)"
         R"("DMA Channels Status":[],"Memory Size, MB":4096,"Number of DMA Channels":0,"Type":"ACC","Variant":"M1"}])"},
        // One accelerator was lost: the library lists fewer than there are nodes.
        {{"dxrt0", "dxrt1"}, kzdeepx::accelerators(1), "M1A",
         "DEEPX runtime error: the runtime lists 1 accelerators; the accelerator with index 1 is missing"},
    };
    for (const Case& c : cases) {
        const kzdeepx::Host host(c.nodes);
        kzdeepx::scenarioSet(c.scenario);
        const DeepxPlugin plugin;
        std::string outcome;
        try {
            outcome = plugin.text(plugin.status(c.device_name));
        } catch (const std::exception& error) {
            outcome = kztest::messageOf(error.what());
        }
        EXPECT_EQ(outcome, c.expected) << c.scenario;
    }
}

TEST(DeepxDiscovery, ATaskLoadTheLibraryCannotGiveFailsOnlyTheRuntimeCreation)
{
    const kzdeepx::Host host({"dxrt0"});
    kzdeepx::scenarioSet({{"devices", {json::object()}}, {"task_max_load_error", "dxrt: driver not ready"}});
    const DeepxPlugin plugin;  // opening the plug-in asks the library nothing
    EXPECT_EQ(errorOf([&] { plugin.count(); }), "dxrt: driver not ready");
    kzdeepx::scenarioSet({{"devices", {json::object()}}, {"task_max_load", 3}});
    EXPECT_EQ(plugin.count(), 1);

    // Every engine gets the load read when the runtime was made.
    const kzdeepx::ModelFile model(kzdeepx::model({8}));
    const json document = {{"ConfigVersion", 10},
                           {"DEVICE", json::array({{{"RuntimeAgent", "DEEPX"}, {"DeviceType", "M1A"}}})}};
    std::mutex lock;
    std::condition_variable changed;
    std::string error = "<none>";
    {
        kztest::AgentPtr agent = kztest::agentCreate(plugin, model.path());
        agent->Configure(KZ::ModelParamsReadAccess(document));
        KZ::BasicTensorVector inputs;
        inputs.emplace_back(0, "input", KZ::BasicTensor::shape_t{8}, KZ_UINT8);
        agent->forwardAsync(std::move(inputs), KZ::RuntimeAgentIf::TaskInfo(), KZ::ModelParamsReadAccess(document),
                            [&](KZ::RuntimeAgentIf::TensorContainer&&, KZ::RuntimeAgentIf::TaskInfo&& info) {
                                const std::lock_guard<std::mutex> guard(lock);
                                error = info.m_error;
                                changed.notify_all();
                            });
        std::unique_lock<std::mutex> waiting(lock);
        ASSERT_TRUE(changed.wait_for(waiting, std::chrono::seconds(20), [&] { return error != "<none>"; }));
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(kzdeepx::lastOption().at("max_load"), 3);
}

std::string pluginFile()
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "deepx_plugin.kzp").string();
}

// True when the host kept the plug-in and its device type.
bool hostLoadsIt()
{
    const kztest::ScopedEnv only("KZ_PLUGINS_ALLOWED", std::string("deepx_plugin"));
    KZ::LoadedPlugins plugins;
    const auto descriptors = KZ::loadPlugins(plugins);
    return plugins.size() == 1 && !descriptors.empty() && descriptors.front().m_runtime_agent == "DEEPX";
}

TEST(DeepxDiscovery, ASecondProcessIsRefusedUntilTheFirstUnloadsOrIsKilled)
{
    const kzdeepx::Host host({"dxrt0"});
    const kztest::ScopedEnv scenario("KZ_STANDIN_DXRT_SCENARIO", std::string(R"({"devices":[{}]})"));
    kzdeepx::scenarioSet(kzdeepx::accelerators(1));
    for (const bool killed : {false, true}) {
        kztest::PluginHolderProcess holder(KZ_HOLDER_PATH, pluginFile());
        ASSERT_THAT(holder.firstLine(), StartsWith("loaded 1"));
        {
            const DeepxPlugin plugin;
            EXPECT_THAT(errorOf([&] { plugin.count(); }), StartsWith(multi_process_error)) << killed;
        }
        EXPECT_FALSE(hostLoadsIt()) << killed;
        if (killed) {
            holder.kill();
        } else {
            holder.end();
        }
        EXPECT_TRUE(hostLoadsIt()) << killed;
    }
    // And the other way round: while this process holds it, the helper is refused.
    const DeepxPlugin plugin;
    ASSERT_EQ(plugin.count(), 1);
    kztest::PluginHolderProcess refused(KZ_HOLDER_PATH, pluginFile());
    EXPECT_THAT(refused.firstLine(), HasSubstr("Inference runtime deepx_plugin does not support multi-process access"));
}

// A program that loaded the plug-in forks a child that only waits (a worker
// pool's process, say) and ends: another program gets the device while that
// child lives. The child held the plug-in's lock for as long as it lived,
// and could not use the device either. Before the program ends, the child's
// start has let go of nothing of the program's.
TEST(DeepxDiscovery, AWaitingChildOfAProgramThatEndedLeavesTheDeviceToOthers)
{
    const kzdeepx::Host host({"dxrt0"});
    const kztest::ScopedEnv scenario("KZ_STANDIN_DXRT_SCENARIO", std::string(R"({"devices":[{}]})"));
    kzdeepx::scenarioSet(kzdeepx::accelerators(1));
    kztest::PluginHolderProcess program(KZ_HOLDER_PATH, pluginFile(), std::nullopt, "--fork-waiting-child");
    ASSERT_THAT(program.firstLine(), StartsWith("loaded 1"));
    const std::string child_line = program.firstLine();
    ASSERT_THAT(child_line, StartsWith("child "));
    const pid_t child = static_cast<pid_t>(std::stol(child_line.substr(6)));
    ASSERT_GT(child, 0);
    EXPECT_FALSE(hostLoadsIt()) << "the child's start let go of the program's lock";
    program.end();
    EXPECT_EQ(::kill(child, 0), 0) << "the child lives on";
    EXPECT_TRUE(hostLoadsIt());
    ::kill(child, SIGKILL);
}

}  // namespace
