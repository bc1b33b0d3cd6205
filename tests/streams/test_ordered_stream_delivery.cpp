// The ordering stream's delivery: a failed delivery strands no later result,
// the error result written for a frame whose delivery failed is passed on,
// and results reach the wrapped stream without the ordering stream's lock
// held, so another writer is never blocked by a slow or re-entering receiver.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_data_stream_ordered.h"

namespace {

using KZ::json;

// Records what reaches it; refuses the first delivery of chosen frames, and
// can hold the delivery of frame 0 until released.
class ReceivingStream : public KZ::CoreDataStreamIf {
public:
    explicit ReceivingStream(std::set<int> refuse_once = {}) : m_refuse_once(std::move(refuse_once)) {}

    bool frameRead(KZ::BasicTensorVector&, int*) override { return false; }

    void resultWrite(json&& result, int frame_number) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_refuse_once.erase(frame_number) != 0) {
            throw std::runtime_error("receiver refused frame " + std::to_string(frame_number));
        }
        if (frame_number == 0 && m_hold_first) {
            m_first_arrived = true;
            m_changed.notify_all();
            m_released_in_time = m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_released; });
        }
        m_received.emplace_back(frame_number, std::move(result));
    }

    void holdFirst() { m_hold_first = true; }

    void waitFirstArrived()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_first_arrived; });
    }

    void release()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

    std::vector<std::pair<int, json>> received()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }

    bool releasedInTime()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_released_in_time;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::set<int> m_refuse_once;
    bool m_hold_first = false;
    bool m_first_arrived = false;
    bool m_released = false;
    bool m_released_in_time = false;
    std::vector<std::pair<int, json>> m_received;
};

std::vector<int> framesOf(const std::vector<std::pair<int, json>>& received)
{
    std::vector<int> frames;
    for (const auto& entry : received) {
        frames.push_back(entry.first);
    }
    return frames;
}

TEST(OrderedStreamDelivery, AHeldResultWhoseDeliveryFailsStrandsNoLaterResult)
{
    const auto inner = std::make_shared<ReceivingStream>(std::set<int>{1});
    KZ::CoreDataStreamOrdered ordered(inner);
    ordered.resultWrite("one", 1);
    ordered.resultWrite("two", 2);
    EXPECT_NO_THROW(ordered.resultWrite("zero", 0)) << "frame 0 itself was delivered";
    ordered.resultWrite("three", 3);

    const auto received = inner->received();
    ASSERT_EQ(framesOf(received), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(received[0].second, "zero");
    // Frame 1's writer is gone: an error result with the failure takes its place.
    EXPECT_EQ(received[1].second.value("success", true), false) << received[1].second;
    EXPECT_NE(received[1].second.value("msg", "").find("receiver refused frame 1"), std::string::npos);
    EXPECT_EQ(received[2].second, "two");
    EXPECT_EQ(received[3].second, "three");
}

TEST(OrderedStreamDelivery, TheErrorResultWrittenAfterAFailedDeliveryIsPassedOn)
{
    const auto inner = std::make_shared<ReceivingStream>(std::set<int>{0});
    KZ::CoreDataStreamOrdered ordered(inner);
    ordered.resultWrite("one", 1);
    EXPECT_THROW(ordered.resultWrite("zero", 0), std::runtime_error) << "the writer learns of its failure";
    // What a processor does then: write the frame's error result.
    ordered.resultWrite(json{{"success", false}, {"msg", "delivery failed"}}, 0);
    // A second, stray result for frame 0 is not delivered again.
    ordered.resultWrite("stray", 0);

    const auto received = inner->received();
    ASSERT_EQ(framesOf(received), (std::vector<int>{1, 0}));
    EXPECT_EQ(received[0].second, "one");
    EXPECT_EQ(received[1].second.value("msg", ""), "delivery failed");
}

TEST(OrderedStreamDelivery, AnotherWriterIsNotBlockedWhileAResultIsBeingDelivered)
{
    const auto inner = std::make_shared<ReceivingStream>();
    inner->holdFirst();
    KZ::CoreDataStreamOrdered ordered(inner);
    std::thread first([&] { ordered.resultWrite("zero", 0); });
    inner->waitFirstArrived();
    // Frame 0 is being delivered; writing frame 1 (or an error) returns.
    std::thread second([&] {
        ordered.resultWrite("one", 1);
        ordered.errorReport("stream error");
        inner->release();
    });
    second.join();
    first.join();

    EXPECT_TRUE(inner->releasedInTime()) << "the second writer was blocked by the delivery of frame 0";
    EXPECT_EQ(framesOf(inner->received()), (std::vector<int>{0, 1, -1}));
}

}  // namespace
