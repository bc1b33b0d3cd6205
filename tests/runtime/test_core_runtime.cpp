// The in-process asynchronous runtime end to end on the dummy device: results
// in frame order with their own frame information, back-pressure, the stop
// after an error result, and the time bounds of predict and wait.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Core/kz_core_runtime.h"
#include "Utilities/kz_exception.h"
#include "tests/runtime/runtime_test_support.h"
#include "tests/support/kz_test_support.h"

using KZ::CoreRuntimeAsync;
using KZ::json;
using kzrt::dummyDocument;
using kzrt::jsonFrame;
using kzrt::ResultLog;
using Clock = std::chrono::steady_clock;

namespace {

double elapsedMs(Clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Returns false once an error result has stopped the runtime. A full queue that does not drain in
// time, or a missing callback, surfaces as a KZException instead.
bool predictJson(CoreRuntimeAsync& runtime, const json& value, const std::string& info)
{
    KZ::BasicTensorVector frame = jsonFrame(value);
    return runtime.predict(frame, info);
}

// ConfigVersion is a top-level member, which dummyDocument cannot set through its argument: that
// is merged into DEVICE[0].
std::string documentWithVersion(int version)
{
    json document = dummyDocument();
    document["ConfigVersion"] = version;
    return document.dump();
}

std::string documentWithCloudName(const std::string& name)
{
    json document = dummyDocument();
    document["CloudModelName"] = name;
    return document.dump();
}

}  // namespace

TEST(CoreRuntimeAsync, HundredsOfFramesComeBackInOrderWithTheirFrameInformation)
{
    ResultLog log;
    // The depth of 3 makes predict block while the queue is full, so the loop is paced by the
    // device and the 5000 ms limit applies to one wait for space, not to all 300 frames.
    CoreRuntimeAsync runtime(dummyDocument({{"SimulateTime_ms", 1}}).dump(), log.callback(), 3, 5000, false);
    constexpr int frames = 300;
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(predictJson(runtime, {{"n", i}}, "frame-" + std::to_string(i)));
        // The queue depth bounds the frames in flight; one more may be in the
        // middle of delivery, its frame information already taken.
        ASSERT_LE(runtime.outstandingCount(), 3 + 1);
    }
    // Results arrive asynchronously, so the log is complete only after wait returns.
    runtime.wait();
    EXPECT_EQ(runtime.outstandingCount(), 0);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), size_t(frames));
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(entries[i].result, json({{"n", i}}));
        EXPECT_EQ(entries[i].info, "frame-" + std::to_string(i));
    }
}

// The payload of a frame is the same text as its frame information. The dummy device returns the
// payload, so a swapped pair shows up as a result that differs from its info.
TEST(CoreRuntimeAsync, ConcurrentPredictPairsEveryResultWithItsOwnFrameInformation)
{
    ResultLog log;
    CoreRuntimeAsync runtime(dummyDocument().dump(), log.callback(), 4, 10000, false);
    constexpr int threads = 4;
    constexpr int per_thread = 250;
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t) {
        submitters.emplace_back([&runtime, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string info = std::to_string(t) + ":" + std::to_string(i);
                EXPECT_TRUE(predictJson(runtime, info, info));
            }
        });
    }
    for (auto& submitter : submitters) {
        submitter.join();
    }
    runtime.wait();
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), size_t(threads * per_thread));
    // Holds the next frame number expected from each submitter. The threads may interleave freely,
    // but an entry "2:17" is accepted only when 17 results of thread 2 came before it.
    std::vector<int> next(threads, 0);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.result, json(entry.info)) << "a result paired with another frame's information";
        // Each submitter's frames keep their own order.
        const int t = std::stoi(entry.info.substr(0, entry.info.find(':')));
        EXPECT_EQ(entry.info, std::to_string(t) + ":" + std::to_string(next[t]++));
    }
}

// Frames are numbered from 0 and frame 40 fails. Since results are checked after delivery, predict
// may still accept a few frames before it starts to return false.
TEST(CoreRuntimeAsync, SimulatedFailureStopsTheRuntimeAfterThatFrame)
{
    ResultLog log;
    CoreRuntimeAsync runtime(dummyDocument({{"SimulateFail", 40}, {"SimulateTime_ms", 1}}).dump(), log.callback(),
                             2, 5000, false);
    int accepted = 0;
    // The limit of 500 ends the loop should the runtime not stop. On leaving, accepted is the
    // number of frames forwarded, because the refused one is not counted.
    while (accepted < 500 && predictJson(runtime, {{"n", accepted}}, "info-" + std::to_string(accepted))) {
        ++accepted;
    }
    ASSERT_LT(accepted, 500) << "predict must start returning false after the failed frame";
    EXPECT_FALSE(predictJson(runtime, {{"n", -1}}, "late")) << "stopped for good";
    runtime.wait();

    const auto entries = log.entries();
    // Frames 0 to 39 and the failed frame 40 make 41 results. This is an ASSERT because
    // entries[40] is read below.
    ASSERT_GE(entries.size(), 41u);
    EXPECT_EQ(entries.size(), size_t(accepted)) << "every forwarded frame still delivers its result";
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(entries[i].result, json({{"n", i}}));
    }
    const auto& failed = entries[40];
    EXPECT_EQ(failed.info, "info-40");
    EXPECT_EQ(failed.result.at("success"), false);
    EXPECT_NE(failed.result.at("msg").get<std::string>().find("Simulated critical error 40"), std::string::npos);
    for (size_t i = 41; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].info, "info-" + std::to_string(i)) << "frames forwarded before the stop keep their pairing";
    }
    // With frames 0 to 39 done, frame 40 failing and a queue depth of 2, the highest count is 40 +
    // 1 + 2 = 43.
    EXPECT_LE(accepted, 40 + 1 + 2) << "at most the queue depth was in flight behind the failed frame";
}

// The error here is ordinary payload: the device returns the frame's JSON, and the runtime judges
// the result by its content, not by where it came from.
TEST(CoreRuntimeAsync, ErrorResultWithMessageStopsAndIsDeliveredWithItsInformation)
{
    ResultLog log;
    CoreRuntimeAsync runtime(dummyDocument().dump(), log.callback(), 0, 5000, false);
    ASSERT_TRUE(predictJson(runtime, {{"success", false}, {"msg", "boom"}}, "bad frame"));
    ASSERT_TRUE(log.waitFor(1));
    // waitFor shows that the callback has run, but the runtime checks the result for an error
    // after the callback returns. This wait closes that gap, so that the predict below is sure to
    // find the runtime stopped.
    runtime.wait();
    EXPECT_EQ(log.entries()[0].info, "bad frame");
    EXPECT_EQ(log.entries()[0].result.at("msg"), "boom");
    EXPECT_FALSE(predictJson(runtime, {{"n", 1}}, "after"));
    EXPECT_EQ(log.entries().size(), 1u);
}

TEST(CoreRuntimeAsync, ResultsThatAreNotErrorResultsNeverStopIt)
{
    ResultLog log;
    CoreRuntimeAsync runtime(dummyDocument().dump(), log.callback(), 0, 5000, false);
    // Near misses of an error result: values that are not objects, a success that is true, a msg
    // without success, and a success that is the string "false" and not the boolean.
    const json values[] = {json::array({1, 2}), json("text"), json{{"success", true}}, json{{"msg", "no flag"}},
                           json{{"success", "false"}}, json(nullptr)};
    for (const json& value : values) {
        EXPECT_TRUE(predictJson(runtime, value, value.dump()));
    }
    runtime.wait();
    EXPECT_TRUE(predictJson(runtime, 1, "still running"));
    runtime.wait();
    // One entry for each value of the table and one for the frame sent after them, which shows
    // that the runtime kept running.
    EXPECT_EQ(log.entries().size(), std::size(values) + 1);
}

// Ten frames go through a queue of depth 2, so a frame whose callback throws must still give up
// its place. If it did not, the third predict would run into the 5000 ms limit.
TEST(CoreRuntimeAsync, ExceptionsOfTheCallbackAreSwallowed)
{
    std::atomic<int> calls{0};
    CoreRuntimeAsync runtime(
        dummyDocument().dump(),
        [&calls](json&&, const std::string&) {
            // Counted before the throw, so that the call is recorded although it fails.
            ++calls;
            throw std::runtime_error("user callback failed");
        },
        2, 5000, false);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(predictJson(runtime, i, std::to_string(i)));
    }
    runtime.wait();
    EXPECT_EQ(calls.load(), 10);
}

TEST(CoreRuntimeAsync, FullQueueTimesOutWithTheQueueMessage)
{
    // Aborted frames never deliver a result, so the queue stays full.
    CoreRuntimeAsync runtime(dummyDocument({{"SimulateAbort", true}}).dump(), kzrt::ignoreResults(), 2, 300, false);
    // These two fill the queue of depth 2. The third predict then waits the whole 300 ms for space
    // before it throws.
    EXPECT_TRUE(predictJson(runtime, 0, "a"));
    EXPECT_TRUE(predictJson(runtime, 1, "b"));
    const auto start = Clock::now();
    try {
        predictJson(runtime, 2, "c");
        FAIL() << "a full queue must time out";
    } catch (const KZException& error) {
        EXPECT_NE(std::string(error.what()).find("Timeout waiting for space in inference queue"), std::string::npos)
            << error.what();
        EXPECT_EQ(error.id(), KZ::ERR_TIMEOUT);
    }
    // The lower bound sits under the 300 ms limit to allow for timer inaccuracy; the upper one is
    // wide for the sake of busy machines.
    EXPECT_GE(elapsedMs(start), 250);
    EXPECT_LT(elapsedMs(start), 5000);
}

// Depth 0 means no bound on the frames in flight, not a queue without room. None of the 100
// aborted frames completes, so a predict that waited for space would throw after 50 ms.
TEST(CoreRuntimeAsync, QueueDepthZeroNeverWaits)
{
    CoreRuntimeAsync runtime(dummyDocument({{"SimulateAbort", true}}).dump(), kzrt::ignoreResults(), 0, 50, false);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(predictJson(runtime, i, std::to_string(i)));
    }
    EXPECT_EQ(runtime.outstandingCount(), 100);
}

TEST(CoreRuntimeAsync, WaitIsBoundedByTwiceOutstandingTimesTimeout)
{
    // With nothing outstanding a wait returns at once, far below a limit that a busy machine never reaches.
    CoreRuntimeAsync idle(dummyDocument({{"SimulateAbort", true}}).dump(), kzrt::ignoreResults(), 0, 60000, false);
    const auto immediate = Clock::now();
    idle.wait();
    EXPECT_LT(elapsedMs(immediate), 5000) << "nothing outstanding: returns at once";

    CoreRuntimeAsync runtime(dummyDocument({{"SimulateAbort", true}}).dump(), kzrt::ignoreResults(), 0, 100, false);

    // The frames are aborted and stay outstanding, so the limit of the wait is 2 x 3 x 100 = 600
    // ms. The checks below allow 50 ms less for timer inaccuracy.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(predictJson(runtime, i, std::to_string(i)));
    }
    const auto start = Clock::now();
    try {
        runtime.wait();
        FAIL() << "three results never arrive";
    } catch (const KZException& error) {
        EXPECT_NE(std::string(error.what()).find("Timeout waiting for inference completion"), std::string::npos);
    }
    EXPECT_GE(elapsedMs(start), 550) << "2 x 3 x 100 ms";
    EXPECT_LT(elapsedMs(start), 3000);
    EXPECT_TRUE(predictJson(runtime, 4, "4")) << "a wait that timed out does not stop the runtime";
}

// A check between the slices of a wait keeps the wait's limit, and its
// exception ends the wait at once; the runtime goes on.
TEST(CoreRuntimeAsync, WaitChecksRunBetweenSlicesAndTheirExceptionEndsTheWait)
{
    // Not derived from std::exception, so the test also shows that the check's exception reaches
    // the caller with its own type and is not wrapped in a KZException.
    struct Interrupted {};
    // Depth 1 lets a single aborted frame block every later predict, and the timeout of -1 removes
    // the time limit, which leaves the check as the one way out of both waits.
    CoreRuntimeAsync runtime(dummyDocument({{"SimulateAbort", true}}).dump(), kzrt::ignoreResults(), 1, -1, false);
    ASSERT_TRUE(predictJson(runtime, 0, "0"));  // never completes: the queue stays full
    for (const bool in_wait : {true, false}) {
        std::atomic<int> checks{0};
        const auto check = [&checks] {
            // Throwing on the third call proves that the check is run repeatedly. At least two
            // slices have to pass between the first and the third call, which is where the lower
            // time bound below comes from.
            if (++checks == 3) {
                throw Interrupted{};
            }
        };
        const auto start = Clock::now();
        if (in_wait) {
            EXPECT_THROW(runtime.wait(check), Interrupted);
        } else {
            KZ::BasicTensorVector frame = jsonFrame(1);
            EXPECT_THROW(runtime.predict(frame, "1", check), Interrupted);
        }
        EXPECT_EQ(checks.load(), 3) << in_wait;
        EXPECT_GE(elapsedMs(start), 2 * CoreRuntimeAsync::kWaitSliceMs * 0.9) << in_wait;
        EXPECT_LT(elapsedMs(start), 5000) << in_wait << ": without a limit only the check ends the wait";
    }
    // Just the first frame is counted. The predict that was interrupted while waiting for space
    // must leave no trace in the count, or a later wait would expect a result that cannot come.
    EXPECT_EQ(runtime.outstandingCount(), 1) << "the interrupted predict submitted nothing";

    // One outstanding frame at 150 ms gives a limit of 2 x 1 x 150 = 300 ms. The check returns
    // normally here, so the wait has to end by its own limit; running the check must not restart
    // that limit.
    CoreRuntimeAsync limited(dummyDocument({{"SimulateAbort", true}}).dump(), kzrt::ignoreResults(), 0, 150, false);
    ASSERT_TRUE(predictJson(limited, 0, "0"));
    int calls = 0;
    const auto start = Clock::now();
    EXPECT_THROW(limited.wait([&calls] { ++calls; }), KZException) << "the time limit still holds";
    EXPECT_GE(elapsedMs(start), 250);
    EXPECT_LT(elapsedMs(start), 3000);
    EXPECT_GE(calls, 1);
}

// The negative timeout has to hold in both places that wait: five frames on a queue of depth 2
// make predict wait for space, and wait then covers the frames still in flight.
TEST(CoreRuntimeAsync, NegativeTimeoutWaitsForEveryResult)
{
    ResultLog log;
    CoreRuntimeAsync runtime(dummyDocument({{"SimulateTime_ms", 30}}).dump(), log.callback(), 2, -1, false);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(predictJson(runtime, i, std::to_string(i)));
    }
    runtime.wait();
    EXPECT_EQ(log.entries().size(), 5u);
}

// The document asks for 1 ms and the constructor for 1234.5 ms; the constructor wins. This is
// checked in the runtime's own parameters and in what reaches the device, which with
// SimulateParams returns its parameters and not the frame.
TEST(CoreRuntimeAsync, TimeoutBecomesTheDocumentsDeviceTimeout)
{
    ResultLog log;
    CoreRuntimeAsync runtime(dummyDocument({{"SimulateParams", true}, {"DeviceTimeout_ms", 1}}).dump(),
                             log.callback(), 0, 1234.5, false);
    EXPECT_EQ(runtime.params().DeviceTimeout_ms_get(0), 1234.5);
    ASSERT_TRUE(predictJson(runtime, 0, "params"));
    runtime.wait();
    const json echoed = log.entries().at(0).result;
    EXPECT_EQ(echoed.at("DEVICE").at(0).at("DeviceTimeout_ms"), 1234.5);
    // The document gives no DeviceMask, so the runtime filled it in: 7 is binary 111, one bit for
    // each device.
    EXPECT_EQ(echoed.at("DEVICE").at(0).at("DeviceMask"), 7u) << "all three dummy devices";
}

// A null callback is no error at construction, and the failed predict does not stop the runtime:
// once setCallback has supplied one, the same runtime accepts frames.
TEST(CoreRuntimeAsync, PredictWithoutCallbackRaises)
{
    CoreRuntimeAsync runtime(dummyDocument().dump(), nullptr, 0, 1000, false);
    try {
        predictJson(runtime, 0, "x");
        FAIL();
    } catch (const KZException& error) {
        EXPECT_NE(std::string(error.what()).find("Cannot do asynchronous inference: result callback is not set"),
                  std::string::npos);
    }
    ResultLog log;
    runtime.setCallback(log.callback());
    EXPECT_TRUE(predictJson(runtime, 0, "x"));
    runtime.wait();
    EXPECT_EQ(log.entries().size(), 1u);
}

TEST(CoreRuntimeAsync, ConstructionErrorsReachTheCaller)
{
    // Mask 8 is bit 3, whereas the three dummy devices occupy bits 0 to 2, so no device is left to
    // choose. The two cloud names differ in kind: the first is well formed but has no service to
    // go to, the second is refused for its "..".
    const struct {
        std::string document;
        std::string message;
    } cases[] = {
        {"{\"ConfigVersion\": ", ""},
        {documentWithVersion(99), ""},
        {dummyDocument({{"RuntimeAgent", "NOPE"}, {"DeviceType", "NONE"}}).dump(),
         "Device type NOPE/NONE is not supported by the system"},
        {dummyDocument({{"DeviceMask", 8}}).dump(),
         "Requested inference device mask 8 does not refer to any device(s) found in the system"},
        {documentWithCloudName("acme/zoo/detector"),
         "no cloud service address for cloud model acme/zoo/detector"},
        {documentWithCloudName("acme/../detector"), "Invalid cloud model name: acme/../detector"},
    };
    // Unsets the variable for this test and must live across the loop. An address set on the
    // machine would otherwise change the outcome of the case that expects none.
    const kztest::ScopedEnv no_service("KZ_CLOUD_ZOO_URL", std::nullopt);
    for (const auto& c : cases) {
        try {
            CoreRuntimeAsync runtime(c.document, kzrt::ignoreResults(), 0, 1000, false);
            ADD_FAILURE() << "constructed from " << c.document;
        } catch (const KZException& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// A name without slashes counts as a local model. It therefore needs no service address, unlike
// "acme/zoo/detector" in the test above.
TEST(CoreRuntimeAsync, LocalModelNamesNeedNoZoo)
{
    ResultLog log;
    CoreRuntimeAsync runtime(documentWithCloudName("detector"), log.callback(), 0, 1000, false);
    EXPECT_TRUE(predictJson(runtime, 1, "local"));
    runtime.wait();
    EXPECT_EQ(log.entries().size(), 1u);
}

TEST(CoreRuntimeAsync, DestructionFinishesTheFramesItWasGiven)
{
    // Declared outside the inner scope because the callback holds a pointer to the log, and the
    // runtime's destructor still delivers results through it.
    ResultLog log;
    {
        CoreRuntimeAsync runtime(dummyDocument({{"SimulateTime_ms", 5}}).dump(), log.callback(), 0, 5000, false);
        // There is no wait after this loop on purpose: leaving the scope must by itself deliver
        // all 20 frames, about 100 ms of simulated work.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(predictJson(runtime, i, std::to_string(i)));
        }
    }
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 20u);
    EXPECT_EQ(entries.back().info, "19");
}

TEST(CoreRuntimeAsync, OnceNobodyTakesResultsDestructionGivesUpOnTheFrames)
{
    // Six frames of 2 s each on the one DUMMY device: 12 s if they all ran.
    ResultLog log;
    std::atomic<bool> gone{false};
    const auto start = Clock::now();
    {
        // The last argument is a predicate that tells the runtime that its results are no longer
        // wanted. The depth of 8 exceeds the six frames, so no predict blocks and most of the work
        // is still queued when the scope ends.
        CoreRuntimeAsync runtime(dummyDocument({{"SimulateTime_ms", 2000}}).dump(), log.callback(), 8, 60000, false,
                                 [&gone] { return gone.load(); });
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(predictJson(runtime, i, std::to_string(i)));
        }
        // Set before the scope ends, so the destructor sees it. Without it the destructor would
        // finish the frames, as in the test above.
        gone = true;
    }
    // Half of the 12 s that all the frames would take, which leaves ample room for the frame that
    // is running when the destructor starts.
    EXPECT_LT(elapsedMs(start), 6000);
    for (const auto& entry : log.entries()) {
        // At most the frame that was running comes back, cut short: never a computed result.
        EXPECT_FALSE(KZ::JsonHelper::errorCheck(entry.result, "", false).empty()) << entry.info;
    }
}
