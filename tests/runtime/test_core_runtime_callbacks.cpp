// The in-process runtime's callback and submission paths on the dummy device:
// a callback that moves the result out or calls back into the runtime,
// concurrent submission without a queue bound, and timeouts that are
// infinite, huge or not a number.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_core_runtime.h"
#include "Utilities/kz_exception.h"
#include "runtime_test_support.h"

using KZ::CoreRuntimeAsync;
using KZ::json;
using kzrt::dummyDocument;
using kzrt::jsonFrame;

namespace {

bool predictJson(CoreRuntimeAsync& runtime, const json& value, const std::string& info = "")
{
    KZ::BasicTensorVector frame = jsonFrame(value);
    return runtime.predict(frame, info);
}

// A callback that takes the result out of the runtime's hands, as a binding
// that converts it does, does not keep an error result from stopping it.
TEST(CoreRuntimeCallbacks, ErrorResultMovedOutByTheCallbackStillStopsTheRuntime)
{
    std::mutex mutex;
    std::vector<json> taken;
    CoreRuntimeAsync runtime(dummyDocument({{"SimulateFail", 3}}).dump(),
                             [&](json&& result, const std::string&) {
                                 json mine = std::move(result);
                                 const std::lock_guard<std::mutex> guard(mutex);
                                 taken.push_back(std::move(mine));
                             },
                             0, 5000, false);
    for (int n = 0; n < 4; ++n) {
        ASSERT_TRUE(predictJson(runtime, n));
    }
    runtime.wait();
    EXPECT_FALSE(predictJson(runtime, 4)) << "the error result of frame 3 stops the runtime";
    const std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[3].value("success", true), false) << taken[3];
}

// Several submitters at once with no queue bound and a zero timeout: none of
// them waits for space, so none is told the queue is full.
TEST(CoreRuntimeCallbacks, ConcurrentSubmissionWithoutQueueBoundNeverReportsAFullQueue)
{
    constexpr int threads = 8;
    constexpr int frames_each = 1000;
    std::atomic<int> delivered{0};
    std::atomic<int> refused{0};
    {
        CoreRuntimeAsync runtime(dummyDocument().dump(), [&](json&&, const std::string&) { ++delivered; }, 0, 0,
                                 false);
        std::vector<std::thread> submitters;
        for (int t = 0; t < threads; ++t) {
            submitters.emplace_back([&] {
                for (int n = 0; n < frames_each; ++n) {
                    try {
                        if (!predictJson(runtime, n)) {
                            ++refused;
                        }
                    } catch (const KZException&) {
                        ++refused;
                    }
                }
            });
        }
        for (std::thread& submitter : submitters) {
            submitter.join();
        }
    }  // destruction finishes every frame it was given
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(delivered.load(), threads * frames_each);
}

// wait inside the callback can never see the frame being delivered complete:
// it raises at once instead of waiting (for ever with a negative timeout).
TEST(CoreRuntimeCallbacks, WaitInsideTheCallbackRaisesAtOnce)
{
    for (const double timeout_ms : {2000.0, -1.0}) {
        std::mutex mutex;
        std::vector<std::string> messages;
        CoreRuntimeAsync* target = nullptr;
        CoreRuntimeAsync runtime(dummyDocument().dump(),
                                 [&](json&&, const std::string&) {
                                     std::string message = "returned";
                                     try {
                                         target->wait();
                                     } catch (const KZException& error) {
                                         message = error.what();
                                     }
                                     const std::lock_guard<std::mutex> guard(mutex);
                                     messages.push_back(message);
                                 },
                                 0, timeout_ms, false);
        target = &runtime;
        ASSERT_TRUE(predictJson(runtime, 0));
        ASSERT_TRUE(predictJson(runtime, 1));
        runtime.wait();
        const std::lock_guard<std::mutex> guard(mutex);
        ASSERT_EQ(messages.size(), 2u);
        for (const std::string& message : messages) {
            ASSERT_NE(message.find("inside the result callback"), std::string::npos) << timeout_ms << ": " << message;
        }
    }
}

// A callback that submits the next frame: every frame comes back, in order,
// with its own frame information, also with a queue bound of one frame.
TEST(CoreRuntimeCallbacks, CallbackThatSubmitsTheNextFrameRunsTheChainToTheEnd)
{
    constexpr int chain = 20;
    kzrt::ResultLog log;
    const auto record = log.callback();
    CoreRuntimeAsync* target = nullptr;
    CoreRuntimeAsync runtime(dummyDocument().dump(),
                             [&](json&& result, const std::string& info) {
                                 const int n = result.get<int>();
                                 record(std::move(result), info);
                                 if (n + 1 < chain) {
                                     predictJson(*target, n + 1, "info-" + std::to_string(n + 1));
                                 }
                             },
                             1, -1, false);
    target = &runtime;
    ASSERT_TRUE(predictJson(runtime, 0, "info-0"));
    ASSERT_TRUE(log.waitFor(chain));
    runtime.wait();
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), size_t(chain));
    for (int n = 0; n < chain; ++n) {
        EXPECT_EQ(entries[n].result, json(n));
        EXPECT_EQ(entries[n].info, "info-" + std::to_string(n));
    }
}

TEST(CoreRuntimeCallbacks, InfiniteOrHugeTimeoutsWaitWithoutLimit)
{
    for (const double timeout_ms : {std::numeric_limits<double>::infinity(), 1e13, 1e300}) {
        kzrt::ResultLog log;
        CoreRuntimeAsync runtime(dummyDocument({{"SimulateTime_ms", 2}}).dump(), log.callback(), 2, timeout_ms,
                                 false);
        for (int n = 0; n < 6; ++n) {
            ASSERT_TRUE(predictJson(runtime, n)) << timeout_ms;
        }
        EXPECT_NO_THROW(runtime.wait()) << timeout_ms;
        EXPECT_EQ(log.entries().size(), 6u) << timeout_ms;
    }
}

TEST(CoreRuntimeCallbacks, TimeoutThatIsNotANumberIsRefused)
{
    try {
        CoreRuntimeAsync runtime(dummyDocument().dump(), kzrt::ignoreResults(), 2,
                                 std::numeric_limits<double>::quiet_NaN(), false);
        ADD_FAILURE() << "a NaN timeout was accepted";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
        EXPECT_NE(std::string(error.what()).find("not a number"), std::string::npos) << error.what();
    }
}

}  // namespace
