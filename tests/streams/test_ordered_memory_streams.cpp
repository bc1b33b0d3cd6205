/*
 * Tests CoreDataStreamOrdered, which wraps another stream and passes results on in frame order,
 * and CoreDataStreamMemory, which takes input tensors from a queue and gives results to a
 * callback. The ordering tests write out of order through OrderedOverRecorder and then look at
 * what the wrapped RecordingStream received. Errors bypass the ordering, and a result waits until
 * all frames before it have been written. The last test puts the ordering stream on top of the
 * memory stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_data_stream_memory.h"
#include "Core/kz_data_stream_ordered.h"
#include "tests/streams/stream_test_helpers.h"

namespace {

using kztest::RecordingStream;
using KZ::json;

// Keeps its own reference to the wrapped recorder, so a test can destroy the ordering stream and
// still inspect the deliveries. The recorder must be declared first, since the ordering stream is
// built from it.
struct OrderedOverRecorder {
    std::shared_ptr<RecordingStream> inner;
    std::unique_ptr<KZ::CoreDataStreamOrdered> ordered;

    explicit OrderedOverRecorder(int frames_to_serve = 0)
        : inner(std::make_shared<RecordingStream>(frames_to_serve)),
          ordered(std::make_unique<KZ::CoreDataStreamOrdered>(inner))
    {
    }

    // resultWrite takes an rvalue, so the value is copied into a temporary that the stream may
    // consume.
    void write(int frame, const json& value = json()) { ordered->resultWrite(json(value), frame); }
};

TEST(OrderedStream, ReleasesResultsInAscendingFrameOrder)
{
    OrderedOverRecorder s;
    s.write(2, "two");
    // Frame 2 is held because 0 and 1 are missing. Frame 0 then passes at once, and writing frame
    // 1 releases both 1 and the waiting 2.
    EXPECT_TRUE(s.inner->deliveries().empty());
    s.write(0, "zero");
    EXPECT_EQ(s.inner->resultFrames(), (std::vector<int>{0}));
    s.write(1, "one");
    const auto delivered = s.inner->deliveries();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].value, "zero");
    EXPECT_EQ(delivered[1].value, "one");
    EXPECT_EQ(delivered[2].value, "two");
    EXPECT_EQ(s.inner->resultFrames(), (std::vector<int>{0, 1, 2}));
}

TEST(OrderedStream, FrameMinusOneOvertakesHeldResults)
{
    OrderedOverRecorder s;
    s.write(1, "one");
    // Frame -1 marks an error of the stream as a whole: it is delivered at once as an error and
    // takes no place in the order, so frame 1 goes on waiting for frame 0.
    s.write(-1, "stream error");
    s.write(0, "zero");
    const auto delivered = s.inner->deliveries();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_TRUE(delivered[0].is_error);
    EXPECT_EQ(delivered[0].value, "stream error");
    // resultFrames leaves out the error, hence two frames for three deliveries.
    EXPECT_EQ(s.inner->resultFrames(), (std::vector<int>{0, 1}));
}

TEST(OrderedStream, ErrorReportPassesAtOnce)
{
    OrderedOverRecorder s;
    s.write(3, "held");
    s.ordered->errorReport(json("failed"));
    const auto delivered = s.inner->deliveries();
    // The report neither waits for the held frame 3 nor releases it.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].is_error);
}

TEST(OrderedStream, AMissingFrameHoldsBackLaterResultsUntilDestruction)
{
    OrderedOverRecorder s;
    s.write(0);
    s.write(2);
    s.write(3);
    EXPECT_EQ(s.inner->resultFrames(), (std::vector<int>{0}));
    // Destruction discards the held frames 2 and 3 instead of delivering them with a gap.
    s.ordered.reset();
    EXPECT_EQ(s.inner->resultFrames(), (std::vector<int>{0}));
}

TEST(OrderedStream, ALaterResultForAHeldFrameReplacesTheEarlierOne)
{
    OrderedOverRecorder s;
    s.write(5, "first");
    s.write(5, "second");
    // Frames 0 to 4 fill the gap, and writing frame 4 releases frame 5. Six deliveries in total
    // show that the replaced result was dropped, not sent as well.
    for (int frame = 0; frame < 5; ++frame) {
        s.write(frame);
    }
    const auto delivered = s.inner->deliveries();
    ASSERT_EQ(delivered.size(), 6u);
    EXPECT_EQ(delivered[5].frame, 5);
    EXPECT_EQ(delivered[5].value, "second");
}

TEST(OrderedStream, AResultForAFramePassedAlreadyIsNeverDelivered)
{
    OrderedOverRecorder s;
    s.write(0, "zero");
    // Frame 0 has gone out and frame 1 is next, so this late duplicate is dropped without
    // disturbing the order.
    s.write(0, "again");
    s.write(1, "one");
    EXPECT_EQ(s.inner->resultFrames(), (std::vector<int>{0, 1}));
    EXPECT_EQ(s.inner->deliveries()[0].value, "zero");
}

TEST(OrderedStream, StopsAskingTheInnerStreamAfterTheEndOfInput)
{
    OrderedOverRecorder s(2);
    auto frame = kztest::freshFrame(1);
    int number = -1;
    EXPECT_TRUE(s.ordered->frameRead(frame, &number));
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(s.ordered->frameRead(frame, &number));
    EXPECT_EQ(number, 1);
    EXPECT_FALSE(s.ordered->frameRead(frame, &number));
    EXPECT_FALSE(s.ordered->frameRead(frame, &number));
    EXPECT_FALSE(s.ordered->frameRead(frame, nullptr));
    // Two frames served plus the one read that found the end make three calls; the last two reads
    // were answered by the ordering stream itself.
    EXPECT_EQ(s.inner->readCalls(), 3);
}

TEST(OrderedStream, ConcurrentWritersDeliverEveryFrameInOrder)
{
    constexpr int kFrames = 2000;
    constexpr int kThreads = 8;
    OrderedOverRecorder s;
    std::vector<int> frames(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        frames[i] = i;
    }
    // The fixed seed gives the same shuffled order on every run of a build; only the thread timing
    // varies.
    std::shuffle(frames.begin(), frames.end(), std::mt19937(42));
    std::atomic<int> next{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            // The atomic increment hands each index to exactly one thread, so every frame is
            // written once, whichever thread gets it.
            for (int i = next++; i < kFrames; i = next++) {
                s.write(frames[i], frames[i]);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    const auto delivered = s.inner->deliveries();
    // The exact count together with the check of each position rules out lost, doubled and
    // misplaced frames.
    ASSERT_EQ(delivered.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(delivered[i].frame, i);
        EXPECT_EQ(delivered[i].value, i);
    }
}

TEST(MemoryStream, ResultsAndErrorsReachTheCallback)
{
    std::vector<std::pair<json, int>> received;
    // Results and errors share this callback; an error arrives with frame number -1.
    KZ::CoreDataStreamMemory stream([&](json&& result, int frame) { received.emplace_back(std::move(result), frame); });
    stream.resultWrite(json{{"a", 1}}, 4);
    stream.errorReport(json{{"success", false}, {"msg", "boom"}});
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].first, (json{{"a", 1}}));
    EXPECT_EQ(received[0].second, 4);
    EXPECT_EQ(received[1].first["msg"], "boom");
    EXPECT_EQ(received[1].second, -1);
}

TEST(MemoryStream, AnEmptyCallbackRaisesBadFunctionCall)
{
    // Construction with an empty callback is accepted and fails only when a result is delivered,
    // so tests that just read frames can pass nullptr.
    KZ::CoreDataStreamMemory stream(nullptr);
    EXPECT_THROW(stream.resultWrite(json(1), 0), std::bad_function_call);
}

TEST(MemoryStream, FramesComeFromTheQueueUntilTheEndMarker)
{
    KZ::CoreDataStreamMemory stream(nullptr);
    // Four tensors fill two frames of two inputs: ids 0 and 1, then 2 and 3.
    for (int id = 0; id < 4; ++id) {
        stream.inputQueue().emplace_back(-1, nullptr, KZ::BasicTensor(id, "t", {2}, KZ_UINT8));
    }
    stream.inputQueue().emplace_back(-1, nullptr);  // end marker

    auto frame = kztest::freshFrame(2);
    int number = -1;
    ASSERT_TRUE(stream.frameRead(frame, &number));
    EXPECT_EQ(number, 0);
    EXPECT_EQ(frame[0].m_id, 0);
    EXPECT_EQ(frame[1].m_id, 1);
    frame = kztest::freshFrame(2);
    ASSERT_TRUE(stream.frameRead(frame, &number));
    EXPECT_EQ(number, 1);
    EXPECT_EQ(frame[1].m_id, 3);
    frame = kztest::freshFrame(2);
    EXPECT_FALSE(stream.frameRead(frame, &number));
    EXPECT_EQ(number, 2);  // the number is given out even for the end of input

    // Reading from the closed queue also reports the end of input, and the frame number still
    // advances.
    stream.inputQueue().close();
    EXPECT_FALSE(stream.frameRead(frame, &number));
    EXPECT_EQ(number, 3);
}

// A document without inputs makes frames without tensors; reading one must
// never succeed, or the task runner would forward empty frames for ever.
TEST(DataStreams, AFrameWithoutTensorsIsRefused)
{
    auto memory = std::make_shared<KZ::CoreDataStreamMemory>(nullptr);
    KZ::CoreDataStreamOrdered ordered(memory);
    // Repeating the read shows that the refusal is not remembered as an end of input: each attempt
    // raises again through the ordering stream instead of returning false.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto frame = kztest::freshFrame(0);
        kztest::expectKZError([&] { ordered.frameRead(frame, nullptr); }, KZ::ERR_INCORRECT_PARAMETER,
                              "the model has no inputs");
    }
}

}  // namespace
