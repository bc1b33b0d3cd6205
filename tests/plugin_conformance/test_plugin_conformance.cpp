// Every runtime plug-in, loaded by the real host, keeps the same contract:
// one parameterised suite over the rows of conformance_rows.h.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Core/kz_core_runtime.h"
#include "Core/kz_plugin_host.h"
#include "Core/kz_runtime_agent_external.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/plugin_conformance/conformance_rows.h"
#include "tests/support/kz_helper_process.h"
#include "tests/support/kz_thread_count.h"

namespace {

using kzconf::Bytes;
using kzconf::ConformanceRow;
using KZ::json;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// The names a plug-in may export. The two that are not in the mandatory set below, deviceCtrl and
// cleanupPlugin, may be missing, but nothing outside this set may appear.
const std::set<std::string> entry_points = {
    "createRuntimeAgent",     "freeRuntimeAgent", "getSupportedDeviceTypes", "getNumberOfSupportedDeviceTypes",
    "getDeviceStatus",        "freeDeviceStatus", "deviceCtrl",              "manageTracingFacility",
    "manageLockRegistry",     "cleanupPlugin"};
const std::set<std::string> mandatory_entry_points = {
    "createRuntimeAgent", "freeRuntimeAgent", "getSupportedDeviceTypes", "getNumberOfSupportedDeviceTypes",
    "getDeviceStatus",    "freeDeviceStatus", "manageTracingFacility",   "manageLockRegistry"};

std::string pluginPath(const ConformanceRow& row)
{
    // Resolving /proc/self/exe finds the plug-ins beside the test program whatever the working
    // directory is. The build must therefore put both in one directory.
    return (fs::read_symlink("/proc/self/exe").parent_path() / (std::string(row.plugin) + ".kzp")).string();
}

// The symbols the library defines in its dynamic symbol table.
std::set<std::string> exportedSymbols(const std::string& path)
{
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + path + "'";
    FILE* listing = ::popen(command.c_str(), "r");
    if (listing == nullptr) {
        // A failed listing gives an empty set. The caller asserts that the set is not empty, so
        // this cannot pass as a library with no stray exports.
        return names;
    }
    char line[1024];
    while (std::fgets(line, sizeof(line), listing) != nullptr) {
        char address[64] = {0};
        char kind[8] = {0};
        char name[512] = {0};
        // Each width is one less than its buffer, which leaves room for the terminating null. A
        // line with fewer than three fields is skipped; "0000000000001139 T deviceCtrl" yields
        // "deviceCtrl".
        if (std::sscanf(line, "%63s %7s %511s", address, kind, name) == 3) {
            names.insert(name);
        }
    }
    ::pclose(listing);
    return names;
}

using kztest::threadCount;

// Builds a one-dimensional uint8 tensor with one element per character, so an 8-character text has
// the shape {8} that the fixture's configuration document declares.
KZ::BasicTensor byteTensor(const std::string& bytes)
{
    KZ::BasicTensor tensor(0, "input", {bytes.size()}, KZ_UINT8);
    std::memcpy(tensor.m_data, bytes.data(), bytes.size());
    return tensor;
}

// The element count times the element size gives the length in bytes, so outputs of any element
// type can be compared with the bytes a row expects.
Bytes bytesOf(const KZ::BasicTensor& tensor)
{
    const auto* data = static_cast<const uint8_t*>(tensor.m_data);
    return Bytes(data, data + tensor.m_linear_size * tensor.m_elem_size);
}

std::vector<Bytes> bytesOf(const KZ::BasicTensorVector& tensors)
{
    std::vector<Bytes> all;
    for (const KZ::BasicTensor& tensor : tensors) {
        all.push_back(bytesOf(tensor));
    }
    return all;
}

// An 8-byte input unique to (job, frame).
std::string frameText(int job, int frame)
{
    // The text is 1 + 2 + 1 + 4 = 8 characters: job 3, frame 12 gives "j03f0012". The modulos keep
    // that length fixed, so texts are distinct for jobs below 100 and frames below 10000.
    char text[16];
    std::snprintf(text, sizeof(text), "j%02df%04d", job % 100, frame % 10000);
    return std::string(text, 8);
}

// What was seen for one frame. The -1 defaults cannot be mistaken for a real frame or job number,
// and a count above 1 means the frame completed more than once.
struct Completed {
    int count = 0;
    uint64_t word = 0;
    int32_t frame = -1;
    int32_t job = -1;
    std::vector<Bytes> outputs;
    std::string error;
};

// Completions of asynchronous frames, keyed by (job, frame).
class CompletionLog {
public:
    // The callback keeps a plain pointer to this log, so the log must outlive every agent that may
    // still call it. The tests declare the log outside the block that holds their agents for this
    // reason.
    KZ::RuntimeAgentIf::Completion completion()
    {
        return [this](KZ::RuntimeAgentIf::TensorContainer&& outputs, KZ::RuntimeAgentIf::TaskInfo&& info) {
            const std::lock_guard<std::mutex> guard(m_lock);
            // The first completion of a frame creates its entry; a repeated one overwrites the
            // fields but still raises the count, so a duplicate stays visible.
            Completed& entry = m_entries[{info.m_job, info.m_frame}];
            ++entry.count;
            ++m_total;
            entry.word = info.m_user_data;
            entry.frame = info.m_frame;
            entry.job = info.m_job;
            // The bytes are copied out here because the tensors belong to the callback's argument
            // and are gone once it returns.
            entry.outputs = bytesOf(outputs.m_tensors);
            entry.error = info.m_error;
            m_changed.notify_all();
        };
    }

    // Returns false if fewer than this many completions have come after 30 seconds. Completions
    // that came before the call count too. Duplicates also add to the total, so the total alone
    // does not prove that each frame completed; the tests also check the number of entries.
    bool waitFor(size_t total)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_total >= total; });
    }

    // Returns a copy, so a test can go through the entries without holding the lock.
    std::map<std::pair<int, int>, Completed> entries()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_entries;
    }

private:
    // Guards m_entries and m_total, which completions may change from several threads at once.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::pair<int, int>, Completed> m_entries;
    size_t m_total = 0;
};

// Shared set-up for the rows. SetUp fixes the environment, the model file and the configuration
// document, but loads nothing: the test body calls load() itself, so the variables are in place
// before the plug-in is opened. Agents are locals of the test bodies and are gone before TearDown
// unloads the library.
class PluginConformance : public ::testing::TestWithParam<ConformanceRow> {
protected:
    void SetUp() override
    {
        ::setenv("KZ_PLUGINS_ALLOWED", row().plugin, 1);
        if (row().environment != nullptr) {
            const std::string setting = row().environment;
            // Splitting at the first equals sign leaves later ones in the value. "A=b=c" would set
            // A to "b=c".
            const size_t equals = setting.find('=');
            ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        // The host files the rows' plug-ins read, laid out by the build.
        const fs::path sysroot = fs::read_symlink("/proc/self/exe").parent_path() / "sysroot";
        ::setenv("KZ_PLUGIN_SYSROOT", sysroot.c_str(), 1);
        // The process id keeps test programs that run side by side from sharing a model file. A
        // forked child inherits this string and so reads its parent's file, which stays until the
        // parent has reaped the child.
        model_path = (fs::temp_directory_path() / ("kzconf_" + std::to_string(::getpid()) + ".model")).string();
        // The temporary stream is closed at the end of this statement, so the contents are on file
        // before an agent opens it. A row without a model gets an empty file.
        std::ofstream(model_path) << row().model_file;
        // Serves both the agents configured directly and the core runtime, which receives it as
        // text. The input shape {8} must match the length of frameText() and of the rows' failing
        // inputs.
        document = {{"ConfigVersion", 10},
                    {"DEVICE", json::array({{{"RuntimeAgent", row().runtime_agent},
                                             {"DeviceType", row().device_name}}})},
                    {"PRE_PROCESS", json::array({{{"InputType", "Tensor"},
                                                  {"InputShape", {8}},
                                                  {"InputRawDataType", "KZ_UINT8"},
                                                  {"InputQuantEn", true}}})},
                    {"MODEL_PARAMETERS", json::array({{{"ModelPath", model_path}}})},
                    {"POST_PROCESS", json::array({{{"OutputPostprocessType", "None"}}})}};
    }

    void TearDown() override
    {
        // Unloads the plug-in before its model file goes.
        plugins.clear();
        std::remove(model_path.c_str());
    }

    static const ConformanceRow& row() { return GetParam(); }

    // Loads the row's plug-in through the host; its descriptors.
    std::vector<KZ::RuntimeDeviceDescriptor> load()
    {
        std::vector<KZ::RuntimeDeviceDescriptor> descriptors = KZ::loadPlugins(plugins);
        // One plug-in is expected because SetUp allows just the row's own. The check is an EXPECT
        // since a fatal assertion cannot be used in a function that returns a value.
        EXPECT_EQ(plugins.size(), 1u) << "the host did not keep " << row().plugin;
        return descriptors;
    }

    // Picks the row's type by agent and device name, as a plug-in may offer several. If none
    // matches, the failure is recorded and an empty descriptor is returned, because this function
    // cannot end the test.
    KZ::RuntimeDeviceDescriptor rowType(const std::vector<KZ::RuntimeDeviceDescriptor>& descriptors)
    {
        for (const KZ::RuntimeDeviceDescriptor& descriptor : descriptors) {
            if (descriptor.m_runtime_agent == row().runtime_agent && descriptor.m_device_name == row().device_name) {
                return descriptor;
            }
        }
        ADD_FAILURE() << "no type " << row().runtime_agent << "/" << row().device_name;
        return KZ::RuntimeDeviceDescriptor();
    }

    // An exception from Configure passes through to the caller, and the unique_ptr frees the agent
    // on the way. The model path test and the forked child rely on receiving that exception.
    std::unique_ptr<KZ::RuntimeAgentExternal> configuredAgent(const KZ::RuntimeDeviceDescriptor& type)
    {
        auto agent = std::make_unique<KZ::RuntimeAgentExternal>(type, model_path);
        agent->Configure(KZ::ModelParamsReadAccess(document));
        return agent;
    }

    // Runs frames (job, frame numbers) on one agent: Forward, or forwardAsync
    // with completions logged. Synchronous outcomes are logged alike.
    void run(KZ::RuntimeAgentIf& agent, int job, const std::vector<std::pair<int, std::string>>& frames,
             CompletionLog& log)
    {
        for (const auto& [frame, text] : frames) {
            KZ::BasicTensorVector inputs;
            inputs.push_back(byteTensor(text));
            KZ::RuntimeAgentIf::TaskInfo info;
            info.m_frame = frame;
            info.m_job = job;
            // Fills the high and the low half of the word and sets its top bit, so a plug-in that
            // cuts or sign-extends it is noticed. Job 7, frame 1 gives 0x8000000700000001.
            // wordOf() must compute the same value.
            info.m_user_data = (uint64_t(job) << 32) | uint64_t(frame) | (uint64_t(1) << 63);
            if (row().asynchronous) {
                // The outcome may arrive on another thread after run() has returned, so callers
                // wait on the log before they let the agent go.
                agent.forwardAsync(std::move(inputs), std::move(info), KZ::ModelParamsReadAccess(document),
                                   log.completion());
                continue;
            }
            KZ::RuntimeAgentIf::TensorContainer outputs;
            // An exception becomes the frame's error text with empty outputs, the form in which an
            // asynchronous failure is logged, so the tests can check both kinds of row alike.
            try {
                outputs.m_tensors = agent.Forward(std::move(inputs), nullptr);
            } catch (const std::exception& error) {
                info.m_error = error.what();
            }
            // Called on this thread, so for a synchronous row the log is already complete when
            // run() returns and waitFor() need not wait.
            log.completion()(std::move(outputs), std::move(info));
        }
    }

    static uint64_t wordOf(int job, int frame) { return (uint64_t(job) << 32) | uint64_t(frame) | (uint64_t(1) << 63); }

    KZ::LoadedPlugins plugins;
    std::string model_path;
    json document;
};

TEST_P(PluginConformance, ExportsOnlyTheEntryPoints)
{
    const std::set<std::string> exported = exportedSymbols(pluginPath(row()));
    // Without this check an empty listing would pass the first loop below without testing
    // anything.
    ASSERT_FALSE(exported.empty()) << "cannot list the symbols of " << pluginPath(row());
    for (const std::string& name : exported) {
        EXPECT_TRUE(entry_points.count(name) == 1) << "exports " << name;
    }
    for (const std::string& name : mandatory_entry_points) {
        EXPECT_TRUE(exported.count(name) == 1) << "lacks " << name;
    }
}

TEST_P(PluginConformance, TypeCountEqualsTheEntriesFilled)
{
    const std::vector<KZ::RuntimeDeviceDescriptor> descriptors = load();
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so the functions called
    // below belong to the copy the host opened in load(). The handle adds a reference, which the
    // dlclose at the end drops.
    void* library = ::dlopen(pluginPath(row()).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    const auto count_types =
        reinterpret_cast<KZ::GetNumberOfSupportedDeviceTypesFn>(::dlsym(library, "getNumberOfSupportedDeviceTypes"));
    const auto fill_types =
        reinterpret_cast<KZ::GetSupportedDeviceTypesFn>(::dlsym(library, "getSupportedDeviceTypes"));
    ASSERT_NE(count_types, nullptr);
    ASSERT_NE(fill_types, nullptr);

    const int count = count_types();
    ASSERT_GT(count, 0);
    // The array has two entries more than needed. With a count of 1 it holds 3, the marker sits at
    // index 2, and the plug-in is told that 3 fit; it must still fill one and return 1. A plug-in
    // that fills to the capacity overwrites the marker.
    std::vector<KZ::RuntimeDeviceType> types(static_cast<size_t>(count) + 2);
    types.back().m_device_name = "untouched";
    EXPECT_EQ(fill_types(types.data(), types.size()), static_cast<size_t>(count));
    EXPECT_EQ(types.back().m_device_name, "untouched");
    // With no room the function must return 0 and must not write through the null pointer.
    EXPECT_EQ(fill_types(nullptr, 0), 0u);
    EXPECT_EQ(descriptors.size(), static_cast<size_t>(count));
    ::dlclose(library);
}

TEST_P(PluginConformance, StatusIsAnArrayWithOneIndexedObjectPerDevice)
{
    for (const KZ::RuntimeDeviceDescriptor& type : load()) {
        char* text = type.m_get_device_status(type.m_device_name.c_str());
        ASSERT_NE(text, nullptr);
        // The text is parsed before it goes back to the plug-in that allocated it; the JSON value
        // keeps its own copy.
        const json status = json::parse(text);
        type.m_free_device_status(text);
        ASSERT_TRUE(status.is_array()) << status;
        ASSERT_EQ(status.size(), static_cast<size_t>(type.m_device_count)) << type.m_device_name << " " << status;
        for (size_t index = 0; index < status.size(); ++index) {
            // The index must equal the position in the array, so three devices report 0, 1 and 2
            // in that order.
            EXPECT_EQ(status[index].at("@Index"), index) << status;
        }
    }
    // Loads again into the same container, and load() checks once more that it holds exactly one
    // plug-in.
    const KZ::RuntimeDeviceDescriptor type = rowType(load());
    if (row().unknown_device_status != nullptr) {
        char* text = type.m_get_device_status("NO-SUCH-DEVICE");
        ASSERT_NE(text, nullptr);
        // Both sides are compared as parsed JSON, so spacing in the plug-in's text does not
        // matter.
        EXPECT_EQ(json::parse(text), json::parse(row().unknown_device_status));
        type.m_free_device_status(text);
    } else {
        try {
            type.m_get_device_status("NO-SUCH-DEVICE");
            ADD_FAILURE() << "an unknown device name was accepted";
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), HasSubstr("Unrecognized device type NO-SUCH-DEVICE"));
        }
    }
    // Freeing null must be harmless, as it is for the agent in the next test.
    type.m_free_device_status(nullptr);
}

TEST_P(PluginConformance, AgentsMadeOnSeveralThreadsAreEachFreedOnce)
{
    const KZ::RuntimeDeviceDescriptor type = rowType(load());
    type.m_free_runtime_agent(nullptr);
    std::vector<std::thread> threads;
    // Four threads make and destroy five agents each, 20 in all, with no lock between them, so the
    // plug-in's create and free functions must cope with overlapping calls.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < 5; ++n) {
                KZ::RuntimeAgentExternal agent(type, model_path);  // its destructor frees it through the plug-in
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

TEST_P(PluginConformance, EveryFrameCompletesOnceWithItsOwnOutputsFromSeveralThreads)
{
    const KZ::RuntimeDeviceDescriptor type = rowType(load());
    constexpr int thread_count = 4;
    constexpr int frame_count = 12;
    CompletionLog log;
    {
        // The core shares an asynchronous agent between its threads and gives a
        // synchronous one to one frame at a time.
        std::vector<std::unique_ptr<KZ::RuntimeAgentExternal>> agents;
        agents.push_back(configuredAgent(type));
        std::vector<std::thread> threads;
        for (int job = 0; job < thread_count; ++job) {
            if (!row().asynchronous) {
                // Adds an agent for this job, so back() below is one that no other thread uses. On
                // an asynchronous row nothing is added and back() stays the one shared agent.
                agents.push_back(configuredAgent(type));
            }
            KZ::RuntimeAgentIf& agent = *agents.back();
            // The job number is captured by value because the loop changes it while threads run.
            // The agent is captured as a reference to the object itself, not to its place in the
            // vector, so it stays valid when the vector grows.
            threads.emplace_back([&, job, &agent = agent] {
                std::vector<std::pair<int, std::string>> frames;
                for (int frame = 0; frame < frame_count; ++frame) {
                    frames.emplace_back(frame, frameText(job, frame));
                }
                run(agent, job, frames, log);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Waits for 4 * 12 = 48 completions while the agents still exist.
        ASSERT_TRUE(log.waitFor(thread_count * frame_count));
    }
    plugins.clear();  // joins the plug-in's threads: no late second completion can come

    const auto entries = log.entries();
    // 48 different keys, together with a count of 1 for each below, rule out both a lost frame and
    // a repeated one.
    ASSERT_EQ(entries.size(), size_t(thread_count * frame_count));
    for (const auto& [key, entry] : entries) {
        const auto [job, frame] = key;
        EXPECT_EQ(entry.count, 1) << "job " << job << " frame " << frame;
        EXPECT_EQ(entry.word, wordOf(job, frame));
        EXPECT_EQ(entry.error, "");
        const std::string text = frameText(job, frame);
        // The expected bytes come from the frame's own text, so outputs swapped between frames are
        // caught. For job 0, frame 0, "j00f0000", a rule that adds the index gives "j12i4567" and
        // one that adds 3 gives "m33i3333".
        EXPECT_EQ(entry.outputs, row().expected({Bytes(text.begin(), text.end())}))
            << "job " << job << " frame " << frame;
    }
}

TEST_P(PluginConformance, FailingFrameFailsAloneAndTheNextSucceeds)
{
    const KZ::RuntimeDeviceDescriptor type = rowType(load());
    CompletionLog log;
    {
        auto agent = configuredAgent(type);
        // The failing frame sits between two good ones, so harm to a frame before it or after it
        // would show. An asynchronous agent may hold all three at once.
        run(*agent, 7, {{0, frameText(7, 0)}, {1, row().failing_input}, {2, frameText(7, 2)}}, log);
        ASSERT_TRUE(log.waitFor(3));
    }
    // Not const, because operator[] is used below. It would add a default entry for a missing key,
    // and that entry's zero word or empty outputs then fail the comparisons.
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 3u);
    const Completed& failed = entries[std::make_pair(7, 1)];
    EXPECT_THAT(failed.error, HasSubstr(row().failure_text));
    EXPECT_EQ(failed.word, wordOf(7, 1));
    for (int frame : {0, 2}) {
        const std::string text = frameText(7, frame);
        const Completed& good = entries[std::make_pair(7, frame)];
        EXPECT_EQ(good.error, "") << frame;
        EXPECT_EQ(good.outputs, row().expected({Bytes(text.begin(), text.end())})) << frame;
    }
}

TEST_P(PluginConformance, UnloadAndReloadLeaveNoPluginThread)
{
    const auto cycle = [this] {
        CompletionLog log;
        {
            // The agent lives in this inner block because its destructor calls into the plug-in,
            // so it must be gone before the plug-ins are cleared.
            auto agent = configuredAgent(rowType(load()));
            run(*agent, 1, {{0, frameText(1, 0)}}, log);
            EXPECT_TRUE(log.waitFor(1));
        }
        plugins.clear();
    };
    cycle();  // the first cycle may start the host's own threads (the trace writer)
    // The baseline is taken after the first cycle, so threads the host starts once are part of it.
    // A plug-in that left one thread per cycle would end two above it.
    const size_t settled = threadCount();
    cycle();
    cycle();
    EXPECT_EQ(threadCount(), settled);
}

TEST_P(PluginConformance, ThroughTheCoreRuntimeResultsComeInFrameOrder)
{
    std::mutex lock;
    std::vector<std::pair<std::string, json>> results;
    {
        // load() is not called here: the runtime is given the configuration as text. The block
        // ends its life before the results are read without the lock.
        KZ::CoreRuntimeAsync runtime(
            document.dump(),
            [&](json&& result, const std::string& info) {
                // Results may be delivered on a thread other than the one that calls predict().
                const std::lock_guard<std::mutex> guard(lock);
                results.emplace_back(info, result);
            },
            0, 20000.0, false);
        constexpr int good_frames = 6;
        for (int frame = 0; frame < good_frames; ++frame) {
            KZ::BasicTensorVector inputs;
            inputs.push_back(byteTensor(frameText(3, frame)));
            ASSERT_TRUE(runtime.predict(inputs, std::to_string(frame)));
        }
        // The failing frame goes in last, so it must also come out last, as the seventh result.
        KZ::BasicTensorVector failing;
        failing.push_back(byteTensor(row().failing_input));
        ASSERT_TRUE(runtime.predict(failing, "failing"));
        runtime.wait();
    }
    ASSERT_EQ(results.size(), 7u);
    for (size_t frame = 0; frame < 6; ++frame) {
        EXPECT_EQ(results[frame].first, std::to_string(frame));
        // A good result need not be an object, and value() raises on anything else, so the type is
        // tested first. A missing "success" counts as success.
        EXPECT_FALSE(results[frame].second.is_object() && results[frame].second.value("success", true) == false)
            << results[frame].second;
    }
    const json& failed = results.back().second;
    EXPECT_EQ(results.back().first, "failing");
    ASSERT_TRUE(failed.is_object()) << failed;
    EXPECT_EQ(failed.value("success", true), false) << failed;
    EXPECT_THAT(failed.value("msg", std::string()), HasSubstr(row().failure_text));
}

// A model path naming anything but a regular file is refused at once by a
// plug-in that loads its model, naming the path: a FIFO would hold Configure,
// and the agent's lock with it, until some writer came, and a device or socket
// gives no model. The rows whose plug-ins read no model file are left out.
TEST_P(PluginConformance, AModelPathThatIsNoRegularFileIsRefusedAtOnceNamingIt)
{
    if (std::string(row().model_file).empty()) {
        GTEST_SKIP() << "the plug-in reads no model file";
    }
    const KZ::RuntimeDeviceDescriptor type = rowType(load());
    // The name is used twice: it labels the trace, and it is the wording the plug-in's error must
    // contain after "it is".
    struct Kind {
        const char* name;
        std::function<bool(const std::string&)> make;
    };
    const Kind kinds[] = {
        {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"a socket",
         [](const std::string& path) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // A path longer than sun_path would be cut and the socket made under another name, so
             // the temporary directory's path has to be short.
             std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
             ::close(fd);  // the socket file stays
             return bound;
         }},
        {"a character device",
         [](const std::string& path) {
             std::error_code error;
             // A link to /dev/null stands for the device because making a device node takes
             // privileges a test run normally lacks. The plug-in must therefore judge what the
             // link leads to.
             fs::create_symlink("/dev/null", path, error);
             return !error;
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // Takes away the file SetUp wrote or the one the previous kind left; mkfifo, bind and the
        // symlink fail if the path exists.
        std::remove(model_path.c_str());
        ASSERT_TRUE(kind.make(model_path));
        std::promise<std::string> outcome;
        std::future<std::string> answer = outcome.get_future();
        // Configure runs on its own thread so that the test can stop waiting for it. Its
        // exceptions are caught there, because one that left the thread would end the whole
        // program.
        std::thread configuring([&] {
            try {
                configuredAgent(type);
                outcome.set_value("no error");
            } catch (const std::exception& error) {
                outcome.set_value(error.what());
            }
        });
        // Refused at once; the bound only keeps a blocked open from holding the suite.
        const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!answered) {
            // On a FIFO with a blocked reader this succeeds and lets the reader go on, and the
            // close then gives it end of file. Without a reader, O_NONBLOCK makes the open fail
            // instead of blocking the test too.
            const int writer = ::open(model_path.c_str(), O_WRONLY | O_NONBLOCK);  // releases a waiting open
            if (writer >= 0) {
                ::close(writer);
            }
        }
        // The thread uses locals of this loop by reference, so it has to end before they do. Once
        // it is joined, get() below returns without waiting.
        configuring.join();
        EXPECT_TRUE(answered) << "no answer within 20 s";
        EXPECT_THAT(answer.get(), HasSubstr("Error reading file " + model_path + ": it is " + kind.name));
    }
}

// A child forked from a process that holds the plug-in loaded. Forked before
// its parent ran a frame it runs frames as a fresh process would (a runtime
// that admits one process finds it held by the parent, as any other process
// would); forked after, it runs them too, or, where the plug-in's vendor
// library keeps state a child cannot know sound, every frame ends with the
// refusal that says so, never a wait in the library. Each phase runs in a
// fresh copy of this program (the parent), so that no earlier test's frames
// count: that copy forks the child and prints one line, "KZCONF_FORK "
// followed by {"child": <what the child found>, "status": <its exit status>}.
constexpr const char* fork_phase_variable = "KZCONF_FORK_PHASE";
// Tells the answer apart from the test framework's own output on the same stream.
constexpr const char* fork_line_mark = "KZCONF_FORK ";

// The test calls scenario(), which starts a copy of this program on the same test with the phase
// variable set. The copy enters parentRuns(), forks, and the child sends what childFinds() returns
// back through a pipe. The copy prints it as the marked line, which scenario() parses.
// Expectations on the child are checked in the first process, since failures recorded in the child
// would be lost when it exits.
class ForkedChild : public PluginConformance {
protected:
    // In the child: loads the plug-in again through a host of its own and
    // runs one frame; what came of it.
    json childFinds()
    {
        // A container of its own, so the child works through a new load and not through the
        // plug-ins it inherited from its parent.
        KZ::LoadedPlugins own;
        const std::vector<KZ::RuntimeDeviceDescriptor> descriptors = KZ::loadPlugins(own);
        json found = {{"kept", own.size()}, {"waiting", own.waitingCount()}};
        for (const KZ::RuntimeDeviceDescriptor& type : descriptors) {
            if (type.m_runtime_agent != row().runtime_agent || type.m_device_name != row().device_name) {
                continue;
            }
            // Caught apart from the frame below, so a refused status query does not keep the frame
            // from being tried.
            try {
                char* status = type.m_get_device_status(type.m_device_name.c_str());
                found["status"] = json::parse(status);
                type.m_free_device_status(status);
            } catch (const std::exception& error) {
                found["status"] = error.what();
            }
            CompletionLog log;
            try {
                auto agent = configuredAgent(type);
                run(*agent, 9, {{0, frameText(9, 0)}}, log);
                found["completed"] = log.waitFor(1);
            } catch (const std::exception& error) {
                // A refusal may come from Configure or as the error of the frame. The two get
                // different keys, and the test accepts either.
                found["configure_error"] = error.what();
            }
            // If no frame completed, the log is empty and the keys "error" and "outputs" stay
            // absent, which the test can tell from an empty error.
            for (const auto& [key, entry] : log.entries()) {
                found["error"] = entry.error;
                found["outputs"] = entry.outputs;
            }
        }
        own.clear();
        return found;
    }

    // In the fresh copy: the scenario of the phase.
    void parentRuns(const std::string& phase)
    {
        const KZ::RuntimeDeviceDescriptor type = rowType(load());
        // In either phase the plug-in is loaded before the fork; this one also completes a frame.
        // The agent is gone again by the time of the fork, so what the child inherits is the used
        // library and not a live agent.
        if (phase == "after") {
            CompletionLog log;
            auto agent = configuredAgent(type);
            run(*agent, 8, {{0, frameText(8, 0)}}, log);
            ASSERT_TRUE(log.waitFor(1));
            // The frame must have succeeded, or the phase would not show a library that had been
            // used.
            ASSERT_EQ(log.entries().begin()->second.error, "");
        }
        int answer[2];
        ASSERT_EQ(::pipe(answer), 0);
        const pid_t child = ::fork();
        // The child must never return from this branch into the test framework, which would run on
        // in two processes. It leaves through _exit, which also keeps it from flushing output
        // buffers copied from its parent.
        if (child == 0) {
            ::close(answer[0]);
            std::string text;
            try {
                text = childFinds().dump();
            } catch (const std::exception& error) {
                text = json{{"raised", error.what()}}.dump();
            }
            // A short or failed write gives exit status 1, which the test rejects, so a cut-off
            // answer is not taken for a full one.
            const bool written = ::write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(answer[1]);
        // A child that waits for good gives no answer: cut off after a minute.
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // The time left is worked out anew each round, so the 60 seconds cover the whole
            // answer and not each piece of it.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd entry{answer[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) {
                ::kill(child, SIGKILL);
                // Drops a partial answer, which would not parse as JSON.
                text.clear();
                break;
            }
            char chunk[4096];
            const ssize_t got = ::read(answer[0], chunk, sizeof(chunk));
            // Zero is end of file, reached when the child exits. It can arrive because the parent
            // closed its own copy of the write end above.
            if (got <= 0) {
                break;
            }
            text.append(chunk, static_cast<size_t>(got));
        }
        ::close(answer[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // No answer becomes a null child. A child ended by a signal, including the SIGKILL above,
        // has no exit status and is reported as "hung".
        const json line = {{"child", text.empty() ? json() : json::parse(text)},
                           {"status", WIFEXITED(status) ? json(WEXITSTATUS(status)) : json("hung")}};
        std::printf("%s%s\n", fork_line_mark, line.dump().c_str());
        std::fflush(stdout);
    }

    // In the test: the scenario's line from a fresh copy of this program.
    json scenario(const std::string& phase)
    {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The filter names the running test with its row, so the copy runs this one test and
        // nothing else. The phase variable is set just around the start of the copy and removed at
        // once, so this process does not take itself for the copy.
        const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
        ::setenv(fork_phase_variable, phase.c_str(), 1);
        kztest::HelperProcess copy({fs::read_symlink("/proc/self/exe").string(), filter});
        ::unsetenv(fork_phase_variable);
        for (;;) {
            const std::string line = copy.readLine(std::chrono::seconds(180));
            if (line.empty()) {
                return json();
            }
            // Searching backwards from position 0 tests for a prefix without scanning the rest of
            // the line. Lines without the mark are skipped.
            if (line.rfind(fork_line_mark, 0) == 0) {
                return json::parse(line.substr(std::strlen(fork_line_mark)));
            }
        }
    }
};

TEST_P(ForkedChild, RunsFramesAsAFreshProcessOrRefusesTheLibraryItsParentUsed)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses new threads in a child forked from a threaded process";
#elif defined(__SANITIZE_ADDRESS__)
    // This compiler's address sanitizer does not hold its allocator's locks
    // across fork: the plug-ins' threads, started by the load just before the
    // fork, are still allocating as they start, and a child that inherits
    // such a lock taken hangs in the sanitizer at its own first thread (the
    // child's backtraces end in the sanitizer's allocator; with the fork put
    // off until those threads wait, the rows pass).
    GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe while other threads allocate";
#endif
    // The same test body plays both roles: with the variable set, this process is the fresh copy
    // and must fork and report, not start further copies.
    if (const char* phase = std::getenv(fork_phase_variable)) {
        parentRuns(phase);
        return;
    }
    // Must name the same job and frame as childFinds(), whose outputs are compared with this
    // text's.
    const std::string text = frameText(9, 0);
    const json outputs = row().expected({Bytes(text.begin(), text.end())});

    const json before = scenario("before");
    SCOPED_TRACE("forked before any frame: " + before.dump());
    ASSERT_EQ(before.value("status", json()), 0);
    const json& early = before.at("child");
    if (row().one_process) {
        EXPECT_EQ(early.at("kept"), 0);
        // The host in the child keeps no plug-in but counts one as waiting, so no frame was tried
        // and there are no outputs to compare.
        EXPECT_EQ(early.at("waiting"), 1) << "the parent holds the runtime";
    } else {
        // The default "none" differs from the empty text, so a frame that never completed fails
        // here instead of looking like a success.
        EXPECT_EQ(early.value("error", "none"), "");
        EXPECT_EQ(early.value("outputs", json()), outputs);
        EXPECT_TRUE(early.at("status").is_array());
    }

    const json after = scenario("after");
    SCOPED_TRACE("forked after a frame: " + after.dump());
    ASSERT_EQ(after.value("status", json()), 0);
    const json& late = after.at("child");
    if (!row().refuses_after_use) {
        EXPECT_EQ(late.value("error", "none"), "");
        EXPECT_EQ(late.value("outputs", json()), outputs);
        return;
    }
    // Takes the frame's error if a frame completed, otherwise the one from Configure. If neither
    // exists the text is empty and the checks below fail.
    const std::string refusal = late.value("error", late.value("configure_error", std::string()));
    EXPECT_THAT(refusal, HasSubstr(std::string("Inference runtime ") + row().plugin +
                                   " cannot be used in this process: it was forked from a process that had "
                                   "already used the runtime's vendor library (a model loaded or a frame run)"));
    EXPECT_THAT(refusal, HasSubstr("\"spawn\""));
    // Holds both when no frame completed and the key is absent, and when the refused frame
    // completed with an empty list.
    EXPECT_EQ(late.value("outputs", json::array()), json::array());
    // A status the plug-in reads from its library is refused alike; one it
    // reads elsewhere still answers.
    const json& status = late.at("status");
    // childFinds() stores an array if the query answered and the exception's text if it raised.
    if (!status.is_array()) {
        EXPECT_THAT(status.get<std::string>(), HasSubstr(std::string("Inference runtime ") + row().plugin +
                                                         " cannot be used in this process"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ForkedChild, ::testing::ValuesIn(kzconf::conformance_rows),
                         [](const ::testing::TestParamInfo<ConformanceRow>& info) {
                             // The plug-in's name becomes the end of the test's name, so it must
                             // be unique among the rows and made of letters, digits and
                             // underscores. scenario() passes that name on in its filter.
                             return std::string(info.param.plugin);
                         });

INSTANTIATE_TEST_SUITE_P(Rows, PluginConformance, ::testing::ValuesIn(kzconf::conformance_rows),
                         [](const ::testing::TestParamInfo<ConformanceRow>& info) {
                             return std::string(info.param.plugin);
                         });

}  // namespace
