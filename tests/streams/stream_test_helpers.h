#pragma once
// Helpers shared by the data-stream tests.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_data_stream.h"
#include "Utilities/kz_exception.h"

namespace kztest {

// Runs fn, which must raise a KZException with the given id whose text holds needle.
template <typename Fn>
void expectKZError(Fn&& fn, KZ::KZErrorID id, const std::string& needle)
{
    try {
        fn();
        ADD_FAILURE() << "expected an error holding '" << needle << "'";
    } catch (const KZException& e) {
        EXPECT_EQ(e.id(), id) << e.what();
        EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
}

// A stream that records what reaches it and serves a scripted number of frames.
class RecordingStream : public KZ::CoreDataStreamIf {
public:
    struct Delivery {
        bool is_error;
        int frame;
        KZ::json value;
    };

    explicit RecordingStream(int frames_to_serve = 0) : m_frames_left(frames_to_serve) {}

    bool frameRead(KZ::BasicTensorVector& /*frame*/, int* frame_number) override
    {
        ++m_read_calls;
        if (m_frames_left <= 0) {
            return false;
        }
        --m_frames_left;
        if (frame_number != nullptr) {
            *frame_number = m_next_frame;
        }
        ++m_next_frame;
        return true;
    }

    void resultWrite(KZ::json&& result, int frame_number) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deliveries.push_back({false, frame_number, std::move(result)});
    }

    void errorReport(KZ::json&& error) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deliveries.push_back({true, -1, std::move(error)});
    }

    std::vector<Delivery> deliveries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries;
    }

    // Frame numbers of the ordinary results, in arrival order.
    std::vector<int> resultFrames()
    {
        std::vector<int> frames;
        for (const auto& delivery : deliveries()) {
            if (!delivery.is_error) {
                frames.push_back(delivery.frame);
            }
        }
        return frames;
    }

    int readCalls() const { return m_read_calls; }

private:
    std::mutex m_mutex;
    std::vector<Delivery> m_deliveries;
    int m_frames_left;
    int m_next_frame = 0;
    int m_read_calls = 0;
};

inline KZ::BasicTensorVector freshFrame(size_t inputs)
{
    KZ::BasicTensorVector frame;
    frame.resize(inputs);
    return frame;
}

inline std::string tensorBytes(const KZ::BasicTensor& tensor)
{
    return std::string(static_cast<const char*>(tensor.m_data), tensor.m_linear_size * tensor.m_elem_size);
}

}  // namespace kztest
