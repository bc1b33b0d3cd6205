// The dummy processor: simulation parameters of the DEVICE section, input
// echo, and results in frame order.

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/kz_core_system.h"
#include "Core/kz_pipeline_processor_dummy.h"
#include "Core/kz_server_document_intake.h"
#include "processor_test_support.h"

namespace {

using kzptest::json;
using ::testing::HasSubstr;
using Results = std::vector<std::pair<int, json>>;

class DummyProcessorTest : public ::testing::Test {
protected:
    // The frames lock the DUMMY devices through the core system's allocator.
    static void SetUpTestSuite() { core = KZ::CoreSystem::instance(); }
    static void TearDownTestSuite() { core.reset(); }

    // A started dummy processor over the DUMMY devices 0 and 2.
    std::shared_ptr<KZ::CorePipelineProcessorDummy> started(const json& document, uint64_t mask = 0b101)
    {
        auto processor = rig.make<KZ::CorePipelineProcessorDummy>(document, mask);
        processor->start();
        return processor;
    }

    static std::shared_ptr<KZ::CoreSystem> core;
    kzptest::ProcessorRig rig;
};

std::shared_ptr<KZ::CoreSystem> DummyProcessorTest::core;

json frameValue(int frame_number)
{
    return json{{"frame", frame_number}};
}

bool isErrorResult(const json& result)
{
    return result.is_object() && result.size() == 2 && result.value("success", true) == false &&
           result.contains("msg") && result["msg"].is_string();
}

struct SimulationCase {
    const char* name;
    json device;        // members of DEVICE element 0
    bool measure_time;  // top-level "MeasureTime"
    size_t expected_results;
    // Checks the results (in arrival order) against the processor's document.
    std::function<void(const Results&, const json&)> check;
};

// Test names show the case, not the bytes (and addresses) of the struct.
void PrintTo(const SimulationCase& value, std::ostream* os)
{
    *os << value.name;
}

void expectEcho(const Results& results, const json&)
{
    for (const auto& [frame_number, result] : results) {
        EXPECT_EQ(result, frameValue(frame_number));
    }
}

const int frame_count = 7;

void delayRefused(const Results& results, const json&)
{
    for (const auto& entry : results) {
        ASSERT_TRUE(isErrorResult(entry.second)) << entry.second;
        EXPECT_THAT(entry.second["msg"].get<std::string>(),
                    HasSubstr("Parameter 'SimulateTime_ms' of "));
        EXPECT_THAT(entry.second["msg"].get<std::string>(),
                    HasSubstr(" ms is beyond the longest delay the clock can represent (9223372036854775807 ms)"));
    }
}

const std::vector<SimulationCase> simulation_cases = {
    {"NoSimulation", json::object(), false, frame_count, expectEcho},
    {"FailOneFailsEveryFrame", {{"SimulateFail", 1}}, false, frame_count,
     [](const Results& results, const json&) {
         for (const auto& entry : results) {
             ASSERT_TRUE(isErrorResult(entry.second)) << entry.second;
             EXPECT_THAT(entry.second["msg"].get<std::string>(), HasSubstr("Simulated error"));
         }
     }},
    {"FailTwoIsCritical", {{"SimulateFail", 2}}, false, frame_count,
     [](const Results& results, const json&) {
         for (const auto& entry : results) {
             ASSERT_TRUE(isErrorResult(entry.second)) << entry.second;
             EXPECT_THAT(entry.second["msg"].get<std::string>(), HasSubstr("Simulated critical error"));
         }
     }},
    {"FailFiveFailsOnlyFrameFive", {{"SimulateFail", 5}}, false, frame_count,
     [](const Results& results, const json&) {
         for (const auto& [frame_number, result] : results) {
             if (frame_number == 5) {
                 ASSERT_TRUE(isErrorResult(result)) << result;
                 EXPECT_THAT(result["msg"].get<std::string>(), HasSubstr("Simulated critical error 5"));
             } else {
                 EXPECT_EQ(result, frameValue(frame_number));
             }
         }
     }},
    {"AbortWritesNothing", {{"SimulateAbort", true}}, false, 0, [](const Results&, const json&) {}},
    {"ParamsEchoTheDocument", {{"SimulateParams", true}}, false, frame_count,
     [](const Results& results, const json& document) {
         for (const auto& entry : results) {
             EXPECT_EQ(entry.second, document);
             EXPECT_EQ(entry.second["DEVICE"][0]["DeviceMask"], 0b101u);
         }
     }},
    {"SleepsTheSimulatedTime", {{"SimulateTime_ms", 20.0}}, true, frame_count,
     [](const Results& results, const json&) {
         for (const auto& [frame_number, result] : results) {
             ASSERT_TRUE(result.contains("Timing")) << result;
             const json& timing = result["Timing"];
             EXPECT_EQ(timing.size(), 1u) << timing;
             EXPECT_GE(timing.value("CoreInferenceDuration_ms", 0.0), 20.0);
             json echo = result;
             echo.erase("Timing");
             EXPECT_EQ(echo, frameValue(frame_number));
         }
     }},
    {"BelowOneMillisecondDoesNotSleep", {{"SimulateTime_ms", 0.5}}, true, frame_count,
     [](const Results& results, const json&) {
         for (const auto& entry : results) {
             EXPECT_LT(entry.second["Timing"].value("CoreInferenceDuration_ms", 1.0), 0.5) << entry.second;
         }
     }},
    // A delay the millisecond clock cannot count is refused, naming the
    // parameter, instead of an undefined conversion that slept not at all.
    {"DelayOf1e300MsIsRefused", {{"SimulateTime_ms", 1e300}}, false, frame_count, delayRefused},
    {"DelayJustBeyondTheClockIsRefused", {{"SimulateTime_ms", 9.3e18}}, false, frame_count, delayRefused},
    {"DelayOf1e19MsIsRefused", {{"SimulateTime_ms", 1e19}}, false, frame_count, delayRefused},
    {"PreprocessorFailureIsTheFrameError",
     {{"SimulatePreprocessor", true}},
     false,
     frame_count,
     [](const Results& results, const json&) {
         // The document has one input but every frame brings two tensors.
         for (const auto& entry : results) {
             ASSERT_TRUE(isErrorResult(entry.second)) << entry.second;
             EXPECT_THAT(entry.second["msg"].get<std::string>(), HasSubstr("does not match the number of model inputs"));
         }
     }},
};

class DummySimulationTest : public DummyProcessorTest, public ::testing::WithParamInterface<SimulationCase> {};

TEST_P(DummySimulationTest, ResultsFollowTheSimulationParameters)
{
    const SimulationCase& simulation = GetParam();
    json document = {{"ConfigVersion", 10},
                     {"MeasureTime", simulation.measure_time},
                     {"DEVICE", json::array({simulation.device})},
                     {"PRE_PROCESS", json::array({{{"InputType", "Tensor"}, {"InputShape", {1}}}})},
                     {"MODEL_PARAMETERS", json::array({{{"ModelPath", "/models/dummy.model"}}})}};
    auto processor = started(document);
    const bool two_tensors = simulation.device.value("SimulatePreprocessor", false);
    for (int frame_number = 0; frame_number < frame_count; ++frame_number) {
        std::vector<std::string> texts{frameValue(frame_number).dump()};
        if (two_tensors) {
            texts.push_back("{}");
        }
        processor->forward(kzptest::textFrame(texts), frame_number);
    }
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), simulation.expected_results);
    if (simulation.expected_results != 0) {
        EXPECT_EQ(rig.sink->frameNumbers(), kzptest::framesUpTo(frame_count));
    }
    simulation.check(results, processor->modelParams().documentGet());
}

INSTANTIATE_TEST_SUITE_P(Simulations, DummySimulationTest, ::testing::ValuesIn(simulation_cases),
                         [](const ::testing::TestParamInfo<SimulationCase>& info) { return info.param.name; });

TEST_F(DummyProcessorTest, TwoTensorsGiveAnArrayOfTheirValues)
{
    auto processor = started({{"DEVICE", json::array({json::object()})}});
    processor->forward(kzptest::textFrame({R"({"a": 1})", "[2, 3]"}), 0);
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second, json::parse(R"([{"a": 1}, [2, 3]])"));
}

TEST_F(DummyProcessorTest, InputThatIsNotJsonGivesAnErrorResultAndLaterFramesRun)
{
    auto processor = started({{"DEVICE", json::array({json::object()})}});
    processor->forward(kzptest::textFrame({"not json at all"}), 0);
    processor->forward(kzptest::textFrame({"41"}), 1);
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(isErrorResult(results[0].second)) << results[0].second;
    EXPECT_EQ(results[1].second, json(41));
}

TEST_F(DummyProcessorTest, ErrorResultNamesTheModel)
{
    auto processor = started({{"DEVICE", json::array({{{"SimulateFail", 1}}})},
                              {"MODEL_PARAMETERS", json::array({{{"ModelPath", "/m/yolo.rknn"}}})}});
    processor->forward(kzptest::textFrame({"1"}), 0);
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(results[0].second["msg"].get<std::string>(), HasSubstr("When running model 'yolo'"));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorMeasurable = false;  // the sanitizer's allocator keeps its own figures
#else
constexpr bool kAllocatorMeasurable = true;
#endif

uint64_t heapInUse()
{
    const struct mallinfo2 figures = mallinfo2();
    return figures.uordblks + figures.hblkhd;
}

// The heap bytes that making a value holds, measured with the allocator's
// own figures.
uint64_t heapHeldBy(const std::function<json()>& make)
{
    const uint64_t before = heapInUse();
    const json value = make();
    return heapInUse() - before;
}

// What the stream was told of a frame before it was built.
struct Told {
    uint64_t input_bytes = 0;
    uint64_t working = 0;
    uint64_t weight = 0;
};

// Before the device reads a frame's inputs as JSON text (or copies its
// document), the frame's stream is told what that builds, weighed from the
// bytes, and may refuse it: the refusal is that frame's error result, in its
// place, and later frames run.
TEST_F(DummyProcessorTest, ItsStreamIsToldWhatAFrameBuildsBeforeItIsBuiltAndMayRefuseIt)
{
    const std::vector<std::string> texts = {
        R"({"a": [1, 2, 3.5], "b": "text", "c": null})",
        json(json::array_t(20000, json::object())).dump(),  // thirty to sixty times its bytes
        json(std::string(1 << 20, 's')).dump(),             // taken from the text at its size
        json{{"s", std::string(1 << 20, 's')}}.dump(),       // likewise
        "[0." + std::string(100000, '1') + "]",              // a number the reader holds, twice
    };
    std::mutex told_lock;
    std::map<int, Told> told;
    rig.sink->chargeSet([&](int frame_number, const KZ::CoreDataStreamIf::FrameBuild& build) {
        const Told what{build.input_bytes, build.working ? build.working() : 0, build.weigh(UINT64_MAX)};
        {
            std::lock_guard<std::mutex> lock(told_lock);
            told[frame_number] = what;
        }
        if (what.weight > 10 * what.input_bytes + 4096) {
            throw std::runtime_error("no room for what the frame builds");
        }
    });
    auto processor = started({{"DEVICE", json::array({json::object()})}});
    for (size_t i = 0; i < texts.size(); ++i) {
        processor->forward(kzptest::textFrame({texts[i]}), static_cast<int>(i));
    }
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(results[i].first, static_cast<int>(i));
        ASSERT_EQ(told.count(static_cast<int>(i)), 1u) << "the stream was not told";
        const Told& what = told[static_cast<int>(i)];
        EXPECT_EQ(what.input_bytes, texts[i].size());
        if (i == 1) {
            ASSERT_TRUE(isErrorResult(results[i].second)) << results[i].second;
            EXPECT_THAT(results[i].second["msg"].get<std::string>(), HasSubstr("no room for what the frame builds"));
        } else {
            EXPECT_EQ(results[i].second, json::parse(texts[i]));
        }
        if (kAllocatorMeasurable) {
            const uint64_t held = heapHeldBy([&] {
                return KZ::JsonHelper::parse(texts[i].data(), texts[i].size(), __FILE__, "0", __func__);
            });
            EXPECT_GE(what.weight, held) << "weighed below what the parse holds";
            EXPECT_LE(what.weight, held + held / 4 + 4096) << "weighed far above what the parse holds";
        }
    }
    for (const int frame_number : {2, 3}) {
        EXPECT_LT(told[frame_number].working, 1024u) << "frame " << frame_number << ": a long string read twice";
    }
    EXPECT_GE(told[4].working, 2u * texts[4].size()) << "the reader keeps a long number twice, grown by doubling";

    // A copy of the document is told too.
    kzptest::ProcessorRig copying;
    uint64_t copy_weight = 0;
    copying.sink->chargeSet([&](int, const KZ::CoreDataStreamIf::FrameBuild& build) {
        copy_weight = build.weigh(UINT64_MAX);
    });
    auto params = copying.make<KZ::CorePipelineProcessorDummy>({{"DEVICE", json::array({{{"SimulateParams", true}}})}},
                                                               0b1);
    params->start();
    params->forward(kzptest::textFrame({"0"}), 0);
    params->finish();
    ASSERT_EQ(copying.sink->results().size(), 1u);
    if (kAllocatorMeasurable) {
        const json document = params->modelParams().documentGet();
        EXPECT_GE(copy_weight, heapHeldBy([&] { return document; }));
    }
}

// A server takes the room for what a frame builds as the frame arrives, from
// what the processor tells of each input's bytes (a worker that builds it
// must not wait for room): that covers, a few bytes a frame to spare, what
// the frame is told to build as it runs, for one input or several, a copy of
// the document, and nothing under "SimulateAbort".
TEST_F(DummyProcessorTest, WhatItTellsOfEachInputAsItArrivesCoversWhatItsFrameBuilds)
{
    const json plain = {{"DEVICE", json::array({json::object()})}};
    const struct {
        const char* name;
        json document;
        std::vector<std::string> inputs;
        bool builds;
    } cases[] = {
        {"a small map", plain, {R"({"a": [1, 2, 3.5], "b": "text", "c": null})"}, true},
        {"empty maps", plain, {json(json::array_t(20000, json::object())).dump()}, true},
        {"a long string", plain, {json(std::string(1 << 20, 's')).dump()}, true},
        {"flat numbers", plain, {json(std::vector<int>(5000, 7)).dump()}, true},
        {"two inputs", plain, {json(json::array_t(3000, json::object())).dump(), "[2, 3]"}, true},
        {"a copy of the document", {{"DEVICE", json::array({{{"SimulateParams", true}}})}}, {"0"}, true},
        {"no result", {{"DEVICE", json::array({{{"SimulateAbort", true}}})}}, {"[{}, {}]"}, false},
    };
    const auto budget = KZ::ServerMemoryBudget::create(UINT64_MAX);
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        kzptest::ProcessorRig frame_rig;
        uint64_t told = 0;
        bool charged = false;
        frame_rig.sink->chargeSet([&](int, const KZ::CoreDataStreamIf::FrameBuild& build) {
            const uint64_t working = build.working ? build.working() : 0;
            const uint64_t weight = build.weigh ? build.weigh(UINT64_MAX) : 0;
            told = working + (weight > build.input_bytes ? weight - build.input_bytes : 0);
            charged = true;
        });
        auto processor = frame_rig.make<KZ::CorePipelineProcessorDummy>(item.document, 0b1);
        processor->start();
        const std::vector<std::string_view> inputs(item.inputs.begin(), item.inputs.end());
        const KZ::FrameBuildBeyond weighed = KZ::frameBuildBeyond(*budget, processor->inputBuildWeigher(), 0, inputs);
        processor->forward(kzptest::textFrame(item.inputs), 0);
        processor->finish();
        EXPECT_TRUE(weighed.refused.empty()) << weighed.refused;
        EXPECT_EQ(charged, item.builds);
        EXPECT_GE(weighed.bytes, told) << "weighed as it came below what the frame builds";
        EXPECT_LE(weighed.bytes, told + 512 * inputs.size()) << "weighed as it came far above what it builds";
    }
}

TEST_F(DummyProcessorTest, ResultsReachTheStreamInFrameOrderWhateverTheCompletionOrder)
{
    // Eight workers finish the frames in any order; the ordering stream in
    // front of the sink hands them on by frame number.
    kzptest::ProcessorRig wide(8);
    auto processor =
        wide.make<KZ::CorePipelineProcessorDummy>({{"DEVICE", json::array({{{"SimulateTime_ms", 1.0}}})}}, 0b1);
    processor->start();
    const int frames = 64;
    for (int frame_number = 0; frame_number < frames; ++frame_number) {
        processor->forward(kzptest::textFrame({std::to_string(frame_number)}), frame_number);
    }
    processor->finish();

    const Results results = wide.sink->results();
    ASSERT_EQ(results.size(), static_cast<size_t>(frames));
    for (int frame_number = 0; frame_number < frames; ++frame_number) {
        EXPECT_EQ(results[frame_number].first, frame_number);
        EXPECT_EQ(results[frame_number].second, json(frame_number));
    }
}

TEST_F(DummyProcessorTest, ProcessorNeverStartedWritesNothingAndIsReleasedAtOnce)
{
    std::weak_ptr<KZ::CorePipelineProcessorDummy> watch;
    {
        auto processor = rig.make<KZ::CorePipelineProcessorDummy>({{"DEVICE", json::array({json::object()})}}, 0b1);
        watch = processor;
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(rig.sink->results().empty());
}

TEST_F(DummyProcessorTest, JobsSharingADummyDeviceTakeTurns)
{
    // A frame locks every device of its job's mask while it simulates, so a
    // frame of a second job whose mask overlaps waits for it.
    auto slow = started({{"DEVICE", json::array({{{"SimulateTime_ms", 1000.0}}})}}, 0b011);
    kzptest::ProcessorRig other_rig;
    auto other = other_rig.make<KZ::CorePipelineProcessorDummy>(
        {{"MeasureTime", true}, {"DEVICE", json::array({json::object()})}}, 0b010, 2);
    other->start();

    slow->forward(kzptest::textFrame({"0"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the slow frame take its devices
    const auto begin = std::chrono::steady_clock::now();
    other->forward(kzptest::textFrame({"1"}), 0);
    other->finish();
    const double waited_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    slow->finish();

    // The second job's frame could run only once the first released device 1.
    EXPECT_GE(waited_ms, 400.0);
    ASSERT_EQ(other_rig.sink->results().size(), 1u);
}

}  // namespace

// A frame's inputs weighed one at a time as they come (a WebSocket message
// each) are held together to one peer's share: each input's build counts
// against what the earlier ones build, so that a frame of several inputs is
// refused as its whole would be.
TEST_F(DummyProcessorTest, InputsWeighedOneAtATimeAreHeldTogetherToOnePeersShare)
{
    kzptest::ProcessorRig frame_rig;
    auto processor =
        frame_rig.make<KZ::CorePipelineProcessorDummy>({{"DEVICE", json::array({json::object()})}}, 0b1);
    processor->start();
    const std::string input = json(json::array_t(3000, json::object())).dump();
    const std::vector<std::string_view> one{input};
    const KZ::FrameBuildBeyond alone =
        KZ::frameBuildBeyond(*KZ::ServerMemoryBudget::create(UINT64_MAX), processor->inputBuildWeigher(), 0, one);
    ASSERT_TRUE(alone.refused.empty()) << alone.refused;
    ASSERT_GT(alone.bytes, 0u);
    // A share with room for one input's build but not for two.
    const auto budget = KZ::ServerMemoryBudget::create(UINT64_MAX, alone.bytes * 3 / 2);
    const std::vector<std::string_view> both{input, input};
    EXPECT_FALSE(KZ::frameBuildBeyond(*budget, processor->inputBuildWeigher(), 0, both).refused.empty())
        << "the whole frame fits one peer's share";
    const KZ::FrameBuildBeyond first = KZ::frameBuildBeyond(*budget, processor->inputBuildWeigher(), 0, one);
    ASSERT_TRUE(first.refused.empty()) << first.refused;
    EXPECT_EQ(first.bytes, alone.bytes);
    const KZ::FrameBuildBeyond second =
        KZ::frameBuildBeyond(*budget, processor->inputBuildWeigher(), 1, one, first.bytes);
    EXPECT_FALSE(second.refused.empty()) << "the second input was weighed as if the frame built nothing before it";
    EXPECT_EQ(second.bytes, 0u);
    processor->finish();
}
