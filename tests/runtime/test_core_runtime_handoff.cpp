// The in-process runtime when its processor refuses a frame at the hand-off:
// predict raises, and the frame leaves no trace (its place in the queue, its
// frame information, its number and its count are given back), so later
// results pair with their own information and wait returns.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/kz_core_runtime.h"
#include "Core/kz_data_stream_ordered.h"
#include "Core/kz_pipeline_processor_base.h"
#include "tests/runtime/runtime_test_support.h"

using KZ::CoreRuntimeAsync;
using KZ::json;
using kzrt::dummyDocument;
using kzrt::ResultLog;
using kzrt::textFrame;

namespace {

// Refuses frames whose text is "refuse" by raising from forward; answers the
// others on a thread of its own, in hand-off order, with {"text", "number"}.
// Its results go through the ordering stream, as the task runner's
// processors' do, so a frame number that was never handed off would hold
// back every later result.
class RefusingProcessor : public KZ::CorePipelineProcessorIf {
public:
    explicit RefusingProcessor(std::shared_ptr<KZ::CoreDataStreamIf> stream)
        : m_stream(std::make_shared<KZ::CoreDataStreamOrdered>(std::move(stream)))
    {
    }

    ~RefusingProcessor() override
    {
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_worker.joinable()) {
            m_worker.join();
        }
    }

    void start() override
    {
        m_worker = std::thread([this] { answerLoop(); });
    }

    void forward(KZ::BasicTensorVector&& frame, int frame_number) override
    {
        std::string text(frame.at(0).data<char>(), frame.at(0).m_linear_size);
        if (text == "refuse") {
            throw std::runtime_error("fixture hand-off refused");
        }
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_pending.push_back({std::move(text), frame_number});
            m_handed_off.push_back(frame_number);
        }
        m_changed.notify_all();
    }

    void finish() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_pending.empty() && !m_answering; });
    }

    std::vector<int> handedOff()
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_handed_off;
    }

private:
    struct Frame {
        std::string text;
        int number;
    };

    void answerLoop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            m_changed.wait(lock, [this] { return m_stop || !m_pending.empty(); });
            if (m_pending.empty()) {
                return;
            }
            const Frame frame = std::move(m_pending.front());
            m_pending.pop_front();
            m_answering = true;
            lock.unlock();
            m_stream->resultWrite(json{{"text", frame.text}, {"number", frame.number}}, frame.number);
            lock.lock();
            m_answering = false;
            m_changed.notify_all();
        }
    }

    const std::shared_ptr<KZ::CoreDataStreamIf> m_stream;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Frame> m_pending;
    std::vector<int> m_handed_off;
    bool m_answering = false;
    bool m_stop = false;
    std::thread m_worker;
};

}  // namespace

TEST(CoreRuntimeAsyncHandOff, ARefusedFrameLeavesNoTraceAtAnyQueueDepth)
{
    // Frame texts in submission order; the refused ones are never submitted.
    const std::vector<std::string> texts = {"a", "refuse", "b", "refuse", "refuse", "c", "d"};
    for (const size_t depth : {0, 1, 3}) {
        SCOPED_TRACE("queue depth " + std::to_string(depth));
        ResultLog log;
        std::shared_ptr<RefusingProcessor> processor;
        const auto maker = [&processor](std::shared_ptr<KZ::CoreDataStreamIf> stream, const KZ::ModelParamsReadAccess&) {
            processor = std::make_shared<RefusingProcessor>(std::move(stream));
            return processor;
        };
        // The time-out bounds both the wait for queue space and wait itself:
        // a place or a count never given back would run into it.
        CoreRuntimeAsync runtime(dummyDocument().dump(), log.callback(), depth, 5000, false, maker);
        std::vector<std::string> expected_texts;
        for (const std::string& text : texts) {
            KZ::BasicTensorVector frame = textFrame(text);
            if (text == "refuse") {
                EXPECT_THROW(runtime.predict(frame, "info of " + text), std::runtime_error);
            } else {
                EXPECT_TRUE(runtime.predict(frame, "info of " + text));
                expected_texts.push_back(text);
            }
        }
        ASSERT_TRUE(log.waitFor(expected_texts.size(), std::chrono::seconds(20)))
            << "a result is held back behind a frame number that was never handed off";
        EXPECT_NO_THROW(runtime.wait());
        EXPECT_EQ(runtime.outstandingCount(), 0);

        const std::vector<ResultLog::Entry> entries = log.entries();
        ASSERT_EQ(entries.size(), expected_texts.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].result["text"], expected_texts[i]);
            EXPECT_EQ(entries[i].info, "info of " + expected_texts[i]) << "result " << i;
            EXPECT_EQ(entries[i].result["number"], static_cast<int>(i));
        }
        EXPECT_EQ(processor->handedOff(), (std::vector<int>{0, 1, 2, 3}));
    }
}
