// The device handler of the RKNN plug-in over the stand-in library, in
// process: the test thread stands for the handler thread. Cores per chip,
// the model cache counted through rknn_init, failures of loading and of
// inference, a lost device, and stopping while inferences run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime_plugins/rknn/rknn_device_handler.h"
#include "tests/rknn/rknn_test_support.h"
#include "tests/support/kz_thread_count.h"

namespace {

using kzrknn::Completions;
using kzrknn::json;
using ::testing::HasSubstr;

const std::vector<uint8_t> eight_bytes = {9, 8, 7, 6, 5, 4, 3, 2};

// Input and output both have eight elements, to fit eight_bytes. Tests add "fail" or "latency_ms"
// to the copy they get.
json plainModel()
{
    return kzrknn::byteModel(8, {kzrknn::tensor({1, 8}, "uint8")});
}

// The length is fixed at the eight elements of plainModel's output. The input must not be empty,
// since computed() takes the index modulo its size.
std::vector<uint8_t> expectedBytes(const std::vector<uint8_t>& input)
{
    std::vector<uint8_t> bytes;
    for (size_t j = 0; j < 8; ++j) {
        bytes.push_back(kzrknn::computedByte(kzrknn::valuesOf(input), 0, j));
    }
    return bytes;
}

// Hands frames to the handler one at a time, each waited for.
void runFrames(RKNN_DeviceHandler& handler, Completions& completions, const json& model, int32_t from, int32_t to,
               const json& doc = kzrknn::document(), const std::string& path = "/models/m.rknn")
{
    // The range excludes to. A failed assertion here returns from this helper only: the calling
    // test goes on, and of() throws there if the missing frame is looked up.
    for (int32_t frame = from; frame < to; ++frame) {
        // Completions add up over several calls, so the wait is for one more than before. Waiting
        // for each frame also keeps the order of the runs the same as that of the frames.
        const size_t before = completions.count();
        handler.forwardAsync(kzrknn::task(model, frame, kzrknn::oneInput(eight_bytes), completions, doc, path));
        ASSERT_TRUE(completions.waitFor(before + 1)) << frame;
    }
}

TEST(RknnHandler, ChipNamesGiveCoreCountsPoolWorkersAndContextsPerModel)
{
    // The last name shows that a known chip is found inside a longer text; NPU and RK3566 get one
    // core.
    const std::vector<std::pair<std::string, uint64_t>> chips = {
        {"RK3588", 3}, {"RK3576", 2}, {"NPU", 1}, {"RK3566", 1}, {"XRK3588Y", 3}};
    for (const auto& [chip, cores] : chips) {
        kzrknn::scenarioSet();
        const size_t threads_before = kztest::threadCount();
        const int64_t contexts_before = kz_standin_rknn_live_contexts();
        {
            // Declared before the handler and so destroyed after it, because the callbacks held by
            // the tasks point to this object.
            Completions completions;
            RKNN_DeviceHandler handler(chip, 0);
            EXPECT_EQ(handler.coreCount(), cores) << chip;
            // The workers are there as soon as the constructor returns, before a model is loaded.
            EXPECT_EQ(kztest::threadCount(), threads_before + cores) << chip;
            runFrames(handler, completions, plainModel(), 0, 1, kzrknn::document(chip));
            EXPECT_EQ(completions.of(0).error, "") << chip;
            EXPECT_EQ(kz_standin_rknn_live_contexts(), contexts_before + int64_t(cores)) << chip;
            EXPECT_EQ(kzrknn::calls("rknn_set_core_mask"), cores > 1 ? int64_t(cores) : 0) << chip;
            handler.inferenceLoopCleanup();
        }
        EXPECT_EQ(kz_standin_rknn_live_contexts(), contexts_before) << chip;
        // A joined thread may still be listed for a moment after its join.
        EXPECT_EQ(kztest::threadCountSettledAt(threads_before), threads_before) << chip;
    }
}

// After the loop the cache holds models 1 to 8. Using 1 and 8 again leaves 2 as the oldest, so
// loading 0 drops 2 and keeps 1, and model 2 needs a load of its own at the end: 9, 10, then 11
// loads.
TEST(RknnHandler, TheNinthModelEvictsTheLeastRecentlyUsedOne)
{
    kzrknn::scenarioSet();
    Completions completions;
    RKNN_DeviceHandler handler("NPU", 0);
    // Only the path differs between uses, so a hit or a miss depends on the path alone.
    const auto use = [&](int model_number) {
        runFrames(handler, completions, plainModel(), 0, 1, kzrknn::document("NPU"),
                  "/models/m" + std::to_string(model_number) + ".rknn");
    };
    for (int model_number = 0; model_number < 9; ++model_number) {
        use(model_number);
    }
    EXPECT_EQ(kzrknn::calls("rknn_init"), 9);
    // A frame's completion does not tell that the evicted model is already released, so the count
    // is polled. One core means one context per model, hence 8.
    EXPECT_TRUE(kzrknn::eventually([] { return kz_standin_rknn_live_contexts() == 8; }));
    use(1);
    use(8);
    EXPECT_EQ(kzrknn::calls("rknn_init"), 9);
    use(0);  // evicted: loaded again, evicting model 2 now
    EXPECT_EQ(kzrknn::calls("rknn_init"), 10);
    use(1);
    EXPECT_EQ(kzrknn::calls("rknn_init"), 10);
    use(2);
    EXPECT_EQ(kzrknn::calls("rknn_init"), 11);
    handler.inferenceLoopCleanup();
}

TEST(RknnHandler, ChecksumsAndPathsKeyTheCacheAsAPair)
{
    kzrknn::scenarioSet();
    Completions completions;
    RKNN_DeviceHandler handler("NPU", 0);
    struct Use {
        const char* path;
        const char* checksum;
        // Calls of rknn_init since the start of the test, not those of this use alone.
        int64_t loads_after;
    };
    // Four different keys occur, fewer than the eight models the cache holds, so the count rises
    // only for a new key and not because of an eviction.
    const std::vector<Use> uses = {
        {"/m/a", "12", 1}, {"/m/a", "34", 2}, {"/m/a", nullptr, 3}, {"/m/a", "12", 3}, {"/m/a", nullptr, 3},
        // Joined as texts these two would read "/m/a12" alike.
        {"/m/a1", "2", 4}, {"/m/a", "12", 4},
        // A checksum that is the empty text keys like no checksum.
        {"/m/a", "", 4}};
    for (const Use& use : uses) {
        runFrames(handler, completions, plainModel(), 0, 1, kzrknn::document("NPU", use.checksum), use.path);
        EXPECT_EQ(kzrknn::calls("rknn_init"), use.loads_after)
            << use.path << " " << (use.checksum == nullptr ? "(none)" : use.checksum);
    }
    handler.inferenceLoopCleanup();
}

TEST(RknnHandler, AFailedLoadFailsItsFrameAloneAndTheNextTaskLoadsAgain)
{
    kzrknn::scenarioSet();
    json model = plainModel();
    // The failure belongs to this model and not to the scenario, so plainModel() can load later
    // under the same path.
    model["fail"] = {{"rknn_init", -6}};
    Completions completions;
    RKNN_DeviceHandler handler("RK3588", 0);
    runFrames(handler, completions, model, 0, 2);
    for (int32_t frame = 0; frame < 2; ++frame) {
        EXPECT_THAT(completions.of(frame).error,
                    HasSubstr("RKNN runtime error: RKNN_Model(): rknn_init() failed for model: /models/m.rknn: "
                              "RKNN_ERR_MODEL_INVALID: Invalid model."));
        EXPECT_TRUE(completions.of(frame).outputs.empty());
    }
    // Two frames make two attempts: a failed load leaves no entry that the second frame could
    // find.
    EXPECT_EQ(kzrknn::calls("rknn_init"), 2);
    EXPECT_EQ(kz_standin_rknn_live_contexts(), 0);
    runFrames(handler, completions, plainModel(), 2, 3);
    EXPECT_EQ(completions.of(2).error, "");
    handler.inferenceLoopCleanup();
}

TEST(RknnHandler, ARefusedInputFailsItsFrameAndDropsTheModel)
{
    kzrknn::scenarioSet();
    Completions completions;
    RKNN_DeviceHandler handler("RK3588", 0);
    runFrames(handler, completions, plainModel(), 0, 1);
    KZ::BasicTensorVector doubles;
    // The shape fits the model, which leaves the element type as the only ground for refusal.
    doubles.emplace_back(0, "input", KZ::BasicTensor::shape_t{1, 8}, KZ_DBL);
    handler.forwardAsync(kzrknn::task(plainModel(), 1, std::move(doubles), completions));
    ASSERT_TRUE(completions.waitFor(2));
    EXPECT_THAT(completions.of(1).error, HasSubstr("buildInputTensors(): unsupported KZ tensor element type: "));
    EXPECT_TRUE(completions.of(1).outputs.empty());
    runFrames(handler, completions, plainModel(), 2, 3);
    // Frame 0 loaded the model and frame 1 found it cached. The second load is frame 2's, which
    // shows that the error in preparing frame 1 dropped the model.
    EXPECT_EQ(kzrknn::calls("rknn_init"), 2);
    EXPECT_EQ(kzrknn::bytesOf(completions.of(2).outputs.at(0)), expectedBytes(eight_bytes));
    handler.inferenceLoopCleanup();
}

TEST(RknnHandler, BusyAndTimedOutRunsFailOnlyTheirFramesAndTheModelStaysCached)
{
    // Runs count from 0 and the frames go one at a time, so run 1 is frame 1 and run 3 is frame 3.
    kzrknn::scenarioSet({{"busy_runs", {1}}, {"timeout_runs", {3}}});
    json model = plainModel();
    model["latency_ms"] = 1;
    Completions completions;
    RKNN_DeviceHandler handler("RK3588", 0);
    runFrames(handler, completions, model, 0, 5);
    EXPECT_THAT(completions.of(1).error,
                HasSubstr("RKNN runtime error: run(): rknn_run() failed: RKNN_ERR_DEVICE_UNAVAILABLE: Device is unavailable."));
    EXPECT_THAT(completions.of(3).error,
                HasSubstr("RKNN runtime error: run(): rknn_run() failed: RKNN_ERR_TIMEOUT: Execution timed out."));
    for (const int32_t frame : {1, 3}) {
        EXPECT_TRUE(completions.of(frame).outputs.empty()) << frame;
    }
    for (const int32_t frame : {0, 2, 4}) {
        EXPECT_EQ(completions.of(frame).error, "") << frame;
        EXPECT_EQ(kzrknn::bytesOf(completions.of(frame).outputs.at(0)), expectedBytes(eight_bytes)) << frame;
    }
    // A run that fails keeps the model loaded, unlike an input refused before the run.
    EXPECT_EQ(kzrknn::calls("rknn_init"), 1);
    handler.inferenceLoopCleanup();
}

TEST(RknnHandler, ALostDeviceFailsEveryLaterFrameWithoutHanging)
{
    kzrknn::scenarioSet({{"lost_from_run", 2}});
    Completions completions;
    {
        RKNN_DeviceHandler handler("RK3588", 0);
        runFrames(handler, completions, plainModel(), 0, 4);
        // Queued without waiting: several frames meet the lost device at once.
        for (int32_t frame = 4; frame < 10; ++frame) {
            handler.forwardAsync(kzrknn::task(plainModel(), frame, kzrknn::oneInput(eight_bytes), completions));
        }
        // Four frames already waited for and six queued ones: a frame dropped without a completion
        // ends the wait here after 20 s.
        ASSERT_TRUE(completions.waitFor(10));
        handler.inferenceLoopCleanup();
    }
    for (int32_t frame = 0; frame < 10; ++frame) {
        if (frame < 2) {
            EXPECT_EQ(completions.of(frame).error, "") << frame;
            continue;
        }
        // Which library call met the lost device is left open; only the prefix and the text of the
        // code are fixed.
        EXPECT_THAT(completions.of(frame).error, HasSubstr("RKNN runtime error: ")) << frame;
        EXPECT_THAT(completions.of(frame).error, HasSubstr("RKNN_ERR_FAIL: Execution failed.")) << frame;
        EXPECT_TRUE(completions.of(frame).outputs.empty()) << frame;
    }
    EXPECT_EQ(kz_standin_rknn_live_contexts(), 0);
}

TEST(RknnHandler, StoppingWaitsForTheThreeInferencesRunning)
{
    kzrknn::scenarioSet();
    Completions completions;
    RKNN_DeviceHandler handler("RK3588", 0);
    std::atomic<bool> stopped{false};
    size_t completed_when_stopped = 0;
    // Declared outside the latch's block, because cleanup returns only once the latch is open: a
    // join inside the block would wait for ever.
    std::thread stopping;
    {
        const kzrknn::LatchHeld latch;
        for (int32_t frame = 0; frame < 3; ++frame) {
            handler.forwardAsync(kzrknn::task(plainModel(), frame, kzrknn::oneInput(eight_bytes), completions));
        }
        // Stopping has to meet inferences that are really running, one on each core, and not tasks
        // still in a queue.
        ASSERT_TRUE(kzrknn::eventually([] { return kz_standin_rknn_latched_runs() == 3; }));
        stopping = std::thread([&] {
            handler.inferenceLoopCleanup();
            // A plain variable is enough, since the test reads it only after the join.
            completed_when_stopped = completions.count();
            stopped = true;
        });
        // Time for a cleanup that does not wait to return and be noticed. Up to the join the
        // checks are non-fatal ones, as leaving the test with a joinable thread would end the
        // process.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(stopped.load());
        EXPECT_EQ(completions.count(), 0u);
    }
    stopping.join();
    EXPECT_EQ(completed_when_stopped, 3u);
    for (int32_t frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(kzrknn::bytesOf(completions.of(frame).outputs.at(0)), expectedBytes(eight_bytes)) << frame;
    }
}

}  // namespace
