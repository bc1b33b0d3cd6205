// Tasks per second through the plug-in support framework: the fake vendor
// plug-in (tests/plugin_framework/fake_vendor), loaded with the dynamic
// loader like the host does, its agent fed 256 one-kilobyte frames per
// iteration from one thread, each completed on its device's completion
// thread with no simulated inference time. Argument: the number of devices
// (device nodes laid out under a temporary KZ_PLUGIN_SYSROOT). What it
// measures is the framework's cost per task: the agent's task record, the
// queue's scan under its fair lock, the handler hand-off and the completion.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/kz_runtime_agent_if.h"
#include "Core/kz_runtime_device_type.h"
#include "Utilities/kz_model_parameters.h"

namespace {

namespace fs = std::filesystem;
using KZ::json;

// The number of tasks that one timed iteration submits and then waits for; the completion callback
// and the item rate both count by it.
constexpr int frames_per_iteration = 256;
constexpr size_t frame_bytes = 1024;

class FakePlugin {
public:
    // The sysroot is laid out and exported before the plug-in is loaded, so its device nodes are
    // already there for whatever the plug-in looks up. With devices = 4 these are dev/kzfake0 to
    // dev/kzfake3. The process id in the folder's name keeps concurrent runs apart.
    explicit FakePlugin(int devices)
        : m_sysroot(fs::temp_directory_path() / ("kzf_bench_" + std::to_string(::getpid())))
    {
        fs::create_directories(m_sysroot / "dev");
        for (int device = 0; device < devices; ++device) {
            std::ofstream(m_sysroot / "dev" / ("kzfake" + std::to_string(device))) << "";
        }
        std::ofstream(m_sysroot / "model.json") << R"({"offset": 1})";
        ::setenv("KZ_PLUGIN_SYSROOT", m_sysroot.c_str(), 1);
        // Resolved through the running executable, so the working directory does not matter.
        const fs::path plugin = fs::read_symlink("/proc/self/exe").parent_path() / "kzf_fake.kzp";
        // RTLD_NOW binds every symbol here, not during the timed loop. A failed load leaves the
        // three entry pointers null, which ready() reports.
        m_library = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_library != nullptr) {
            m_create = reinterpret_cast<KZ::CreateRuntimeAgentFn>(::dlsym(m_library, KZ::ENTRY_CREATE_RUNTIME_AGENT));
            m_free = reinterpret_cast<KZ::FreeRuntimeAgentFn>(::dlsym(m_library, KZ::ENTRY_FREE_RUNTIME_AGENT));
            m_cleanup = reinterpret_cast<KZ::CleanupPluginFn>(::dlsym(m_library, KZ::ENTRY_CLEANUP_PLUGIN));
        }
    }

    // The order matters: m_cleanup points into the library, so it has to run before dlclose
    // unloads it. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~FakePlugin()
    {
        if (m_cleanup != nullptr) {
            m_cleanup();
        }
        if (m_library != nullptr) {
            ::dlclose(m_library);
        }
        ::unsetenv("KZ_PLUGIN_SYSROOT");
        std::error_code ignored;
        fs::remove_all(m_sysroot, ignored);
    }

    // Must be checked before agentCreate() or agentFree(), which call through their pointers
    // without a test.
    bool ready() const { return m_create != nullptr && m_free != nullptr && m_cleanup != nullptr; }
    std::string modelPath() const { return (m_sysroot / "model.json").string(); }
    KZ::RuntimeAgentIf* agentCreate() const { return m_create(modelPath().c_str()); }
    void agentFree(KZ::RuntimeAgentIf* agent) const { m_free(agent); }

private:
    fs::path m_sysroot;
    void* m_library = nullptr;
    KZ::CreateRuntimeAgentFn m_create = nullptr;
    KZ::FreeRuntimeAgentFn m_free = nullptr;
    KZ::CleanupPluginFn m_cleanup = nullptr;
};

void BM_FrameworkTasks(benchmark::State& state)
{
    const FakePlugin plugin(static_cast<int>(state.range(0)));
    if (!plugin.ready()) {
        state.SkipWithError("kzf_fake.kzp not found beside the bench (build the tests too)");
        return;
    }
    const json document = {{"DEVICE", json::array({{{"DeviceType", "FAKE1"}}})}};
    const KZ::ModelParamsReadAccess params(document);
    KZ::RuntimeAgentIf* agent = plugin.agentCreate();
    agent->Configure(params);

    std::mutex lock;
    std::condition_variable all_done;
    int completed = 0;
    int failed = 0;
    // Runs on other threads and captures the locals by reference, so the counters change only
    // under the lock, and this function must not return while a task is pending.
    const KZ::RuntimeAgentIf::Completion completion = [&](KZ::RuntimeAgentIf::TensorContainer&&,
                                                          KZ::RuntimeAgentIf::TaskInfo&& info) {
        const std::lock_guard<std::mutex> guard(lock);
        failed += info.m_error.empty() ? 0 : 1;
        if (++completed == frames_per_iteration) {
            all_done.notify_one();
        }
    };
    for (auto _ : state) {
        {
            // No task of the previous iteration is left to count here, since its wait ended only
            // at the full count.
            const std::lock_guard<std::mutex> guard(lock);
            completed = 0;
        }
        for (int frame = 0; frame < frames_per_iteration; ++frame) {
            // Built anew for every frame because forwardAsync takes the inputs by move; this is
            // part of the measured time.
            KZ::BasicTensorVector inputs(1);
            inputs[0] = KZ::BasicTensor(0, "in", {frame_bytes}, KZ_UINT8);
            KZ::RuntimeAgentIf::TaskInfo info;
            info.m_frame = frame;
            agent->forwardAsync(std::move(inputs), std::move(info), params, completion);
        }
        std::unique_lock<std::mutex> guard(lock);
        // The predicate also covers completions that all arrived before the wait began, when the
        // notification has already passed.
        all_done.wait(guard, [&] { return completed == frames_per_iteration; });
    }
    // Freed while the plug-in is still loaded, as the destructor of plugin unloads the code behind
    // the agent.
    plugin.agentFree(agent);
    if (failed != 0) {
        state.SkipWithError("tasks failed");
    }
    state.SetItemsProcessed(state.iterations() * frames_per_iteration);
    state.counters["devices"] = static_cast<double>(state.range(0));
}

// The work is done on other threads, so the rate is taken over wall time, not over the submitting
// thread's CPU time.
BENCHMARK(BM_FrameworkTasks)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
