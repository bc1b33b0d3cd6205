// The DEEPX plug-in driven by the core: frames come back in frame order
// through the in-process runtime, and each failure of the DEEPX library
// fails only the frames it touches.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/kz_core_runtime.h"
#include "Core/kz_core_system.h"
#include "Core/kz_resource_allocator.h"
#include "tests/deepx/deepx_test_support.h"
#include "tests/processors/processor_test_support.h"
#include "tests/runtime/runtime_test_support.h"

namespace {

using kzdeepx::json;
using ::testing::HasSubstr;

// Only the DEEPX plug-in is loaded by the cores of these tests, on a host
// with one accelerator.
class DeepxOnlyEnvironment : public ::testing::Environment {
public:
    // The environment's SetUp runs before the first test, so the variable and the device node are
    // in place before a core of these tests loads its plug-ins. The last argument 1 replaces a
    // value the caller's shell may have set.
    void SetUp() override
    {
        ::setenv("KZ_PLUGINS_ALLOWED", "deepx_plugin", 1);
        // The host is held in a member, not a local, because its directory and KZ_PLUGIN_SYSROOT
        // must last for the whole run and not only for SetUp.
        host = std::make_unique<kzdeepx::Host>(std::vector<std::string>{"dxrt0"});
    }
    // Ends the host after the last test, while the program is still in main, instead of leaving it
    // to the destruction of the environment object.
    void TearDown() override { host.reset(); }
    std::unique_ptr<kzdeepx::Host> host;
};
::testing::Environment* const deepx_only = ::testing::AddGlobalTestEnvironment(new DeepxOnlyEnvironment);

// The frame's 8 bytes: "frame" and its number.
std::string frameText(int frame)
{
    // The remainder keeps the number to three digits, so frame 7 gives "frame007" and frame 1007
    // gives the same text. Eight characters and the terminator fit the array, and exactly eight
    // are copied, the size of the model's input.
    char text[16];
    std::snprintf(text, sizeof(text), "frame%03d", frame % 1000);
    return std::string(text, 8);
}

// The stand-in's uint8 output for the frame, as the result carries it.
bool outputMatches(const json& result, int frame)
{
    // The order matters: an error result is an object, so is_array() turns it away before element
    // 0 is read. The output's name is its index as text.
    if (!result.is_array() || result.size() != 1 || result[0].at("name") != "0" || result[0].at("type") != "KZ_UINT8") {
        return false;
    }
    const std::string text = frameText(frame);
    const std::vector<uint8_t> input(text.begin(), text.end());
    const std::vector<uint8_t>& data = result[0].at("data").get_binary();
    // The size is checked before the loop, which indexes eight bytes without a check of its own.
    if (data.size() != 8) {
        return false;
    }
    for (size_t j = 0; j < 8; ++j) {
        // Output 0 multiplies by 1 and adds the element's index. For "frame000", element 0 is 'f'
        // = 102 and stays 102; element 7 is '0' = 48 and becomes 55. Every frame below 1000 has
        // its own digits, so the result of another frame is noticed.
        if (data[j] != kzdeepx::standinValue(input, 0, j, 2)) {
            return false;
        }
    }
    return true;
}

bool isErrorResult(const json& result)
{
    // A missing "success" counts as true, so only an object that says false is an error. The
    // is_object() test comes first because value() throws on an array, which is what a good result
    // is.
    return result.is_object() && result.value("success", true) == false;
}

json documentOf(const std::string& model_path)
{
    return kzptest::rawTensorModel({{"RuntimeAgent", "DEEPX"}, {"DeviceType", "M1A"}}, false, model_path);
}

// Two device nodes while the library lists one accelerator: the DEEPX entry
// of the system information carries the error, the other types are reported.
TEST(DeepxThroughCore, AnUnreadableStatusStaysInTheDeepxEntry)
{
    // This host takes the place of the environment's one-node host for this test:
    // KZ_PLUGIN_SYSROOT names its directory as long as the object lives.
    const kzdeepx::Host two_nodes(std::vector<std::string>{"dxrt0", "dxrt1"});
    kzdeepx::scenarioSet(kzdeepx::accelerators(1));
    KZ::CoreResourceAllocator allocator;
    const json info = allocator.systemInfo();
    const json& devices = info.at("Devices");
    ASSERT_TRUE(devices.contains("DEEPX/M1A")) << info.dump();
    // Two nodes promise the indexes 0 and 1 while the library lists one accelerator, so index 1 is
    // the first without a match.
    EXPECT_THAT(devices.at("DEEPX/M1A").at("error").get<std::string>(),
                HasSubstr("the runtime lists 1 accelerators; the accelerator with index 1 is missing"));
    EXPECT_EQ(devices.at("DUMMY/DUMMY").size(), 3u);
}

TEST(DeepxThroughCore, FramesComeBackInOrderAndAFailingFrameEndsTheJobWithItsText)
{
    kzdeepx::scenarioSet(kzdeepx::accelerators(1));
    json description = kzdeepx::model({8});
    description["fail_input_prefix"] = "KZFAIL";
    description["latency_ms"] = 1;
    const kzdeepx::ModelFile model(description);
    kzrt::ResultLog log;
    constexpr int good_frames = 24;
    {
        // The log is declared outside this block and so outlives the runtime that calls back into
        // it. The entries are read only after the runtime is gone.
        KZ::CoreRuntimeAsync runtime(documentOf(model.path()).dump(), log.callback(), 4, 20000.0, false);
        for (int frame = 0; frame < good_frames; ++frame) {
            KZ::BasicTensorVector inputs = kzptest::textFrame({frameText(frame)});
            ASSERT_TRUE(runtime.predict(inputs, "frame " + std::to_string(frame)));
        }
        KZ::BasicTensorVector failing = kzptest::textFrame({"KZFAIL00"});
        ASSERT_TRUE(runtime.predict(failing, "failing"));
        runtime.wait();
    }
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), size_t(good_frames + 1));
    for (int frame = 0; frame < good_frames; ++frame) {
        EXPECT_EQ(entries[size_t(frame)].info, "frame " + std::to_string(frame));
        EXPECT_TRUE(outputMatches(entries[size_t(frame)].result, frame)) << entries[size_t(frame)].result.dump();
    }
    // The failing frame was submitted last, so with results in frame order its entry is the 25th
    // and last.
    const json& failed = entries.back().result;
    EXPECT_EQ(entries.back().info, "failing");
    ASSERT_TRUE(isErrorResult(failed)) << failed.dump();
    EXPECT_THAT(failed.value("msg", std::string()),
                HasSubstr("DEEPX runtime error: Accelerator Run returned 0-sized output."));
}

// The core's asynchronous processor delivers every frame's result, in frame
// order, whatever failed for the others.
TEST(DeepxThroughCore, EachFailureFailsOnlyTheFramesItTouches)
{
    const std::string lost = "dxrt: device 0 was lost";
    const std::string busy = "dxrt: device 0 is busy";
    const std::string empty = "DEEPX runtime error: Accelerator Run returned 0-sized output.";
    const std::string bad_type = "DEEPX runtime error: Convert2BasicTensor: Unsupported data type.";
    const std::string old = "DEEPX runtime error: Unsupported model version: 7";
    struct Case {
        json device;            // of the one accelerator
        json model_attributes;  // added to the model file
        std::vector<int> marked;
        std::map<int, std::string> failures;  // frame: text of its error
    };
    // Submissions count from 0, and a marked frame is a submission too: in the first case frame 2
    // fails by its input and frames 6 to 9 by the lost device. The two cases with an output type
    // or a version have empty failure lists here because they fail all ten frames; the loop fills
    // those in.
    const std::vector<Case> cases = {
        {{{"lost_from_submission", 6}}, json::object(), {2}, {{2, empty}, {6, lost}, {7, lost}, {8, lost}, {9, lost}}},
        {{{"busy_on_run", true}}, json::object(), {}, {{0, busy}, {1, busy}, {2, busy}, {3, busy}, {4, busy},
                                                        {5, busy}, {6, busy}, {7, busy}, {8, busy}, {9, busy}}},
        {json::object(), {{"outputs", json::array({{{"shape", {8}}, {"type", 10}}})}}, {}, {}},
        {json::object(), {{"version", "7"}}, {}, {}},
        {json::object(), json::object(), {0, 5, 9}, {{0, empty}, {5, empty}, {9, empty}}},
    };
    // The shared pointer keeps the core alive during the test; the allocator pointer below is only
    // borrowed from it.
    const std::shared_ptr<KZ::CoreSystem> core = KZ::CoreSystem::instance();
    KZ::CoreResourceAllocator* allocator = core->resourceAllocator();
    const KZ::DeviceTypeIndex m1a = allocator->deviceTypeFromName("DEEPX", "M1A");
    ASSERT_TRUE(allocator->deviceTypeValid(m1a));
    for (const Case& c : cases) {
        kzdeepx::scenarioSet(kzdeepx::accelerators(1, c.device));
        json description = kzdeepx::model({8});
        description["fail_input_prefix"] = "KZFAIL";
        // update() replaces whole top-level keys, so an added "outputs" takes the place of the
        // default output and is not appended to it.
        description.update(c.model_attributes);
        const kzdeepx::ModelFile model(description);
        std::map<int, std::string> failures = c.failures;
        // A file without a version is read as "8" here, so only the case that sets "7" selects the
        // version text; the other case that fails throughout has output type 10.
        if (description.at("outputs")[0].at("type") == 10 || description.value("version", "8") == "7") {
            for (int frame = 0; frame < 10; ++frame) {
                failures[frame] = description.value("version", "8") == "7" ? old : bad_type;
            }
        }
        kzptest::ProcessorRig rig(1);  // one worker: frames are submitted in frame order
        auto processor = rig.make(allocator->deviceTypeInfoGet(m1a), documentOf(model.path()), 1);
        processor->start();
        for (int frame = 0; frame < 10; ++frame) {
            const bool marked = std::find(c.marked.begin(), c.marked.end(), frame) != c.marked.end();
            processor->forward(kzptest::textFrame({marked ? std::string("KZFAIL00") : frameText(frame)}), frame);
        }
        // Results are read only after finish(), when all ten frames must have been delivered.
        processor->finish();
        const auto results = rig.sink->results();
        ASSERT_EQ(results.size(), 10u) << c.device << c.model_attributes;
        // The order is checked apart from the contents, so a failed frame must keep its place
        // among the good ones.
        EXPECT_EQ(rig.sink->frameNumbers(), kzptest::framesUpTo(10));
        for (const auto& [frame, result] : results) {
            // A frame that is not in the map must succeed with its own data, which shows that a
            // neighbour's failure did not spread to it.
            const auto failure = failures.find(int(frame));
            if (failure == failures.end()) {
                EXPECT_TRUE(outputMatches(result, int(frame))) << frame << ": " << result.dump();
                continue;
            }
            ASSERT_TRUE(isErrorResult(result)) << frame << ": " << result.dump();
            EXPECT_THAT(result.value("msg", std::string()), HasSubstr(failure->second)) << frame;
        }
    }
}

}  // namespace
