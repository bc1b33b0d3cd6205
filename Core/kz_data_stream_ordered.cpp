#include "Core/kz_data_stream_ordered.h"

#include <utility>

namespace KZ {

CoreDataStreamOrdered::CoreDataStreamOrdered(std::shared_ptr<CoreDataStreamIf> inner) : m_inner(std::move(inner)) {}

bool CoreDataStreamOrdered::frameRead(BasicTensorVector& frame, int* frame_number)
{
    KZ_TRACE_SCOPE(CoreDataStreamOrdered, KZTrace::lvlDetailed, "CoreDataStreamOrdered::frameRead");
    std::lock_guard<std::mutex> lock(m_read_lock);
    if (m_input_ended) {
        return false;
    }
    const bool got_frame = m_inner->frameRead(frame, frame_number);
    if (!got_frame) {
        m_input_ended = true;
        KZ_TRACE_POINT(CoreDataStreamOrdered, KZTrace::lvlDetailed, "CoreDataStreamOrdered::frameRead:done");
    }
    return got_frame;
}

void CoreDataStreamOrdered::resultWrite(json&& result, int frame_number)
{
    KZ_TRACE_SCOPE_PRINTF(CoreDataStreamOrdered, KZTrace::lvlDetailed, "CoreDataStreamOrdered::resultWrite",
                          "frame = %d", frame_number);
    std::lock_guard<std::mutex> lock(m_write_lock);
    if (frame_number == -1) {
        m_inner->errorReport(std::move(result));
        return;
    }
    if (frame_number != m_next_frame) {
        m_held_results[frame_number] = std::move(result);
        return;
    }
    // The due frame moves on before the result is passed, so a failing
    // delivery cannot hold back every later result.
    ++m_next_frame;
    m_inner->resultWrite(std::move(result), frame_number);
    for (auto due = m_held_results.find(m_next_frame); due != m_held_results.end();
         due = m_held_results.find(m_next_frame)) {
        json held = std::move(due->second);
        m_held_results.erase(due);
        const int held_frame = m_next_frame++;
        m_inner->resultWrite(std::move(held), held_frame);
    }
}

void CoreDataStreamOrdered::errorReport(json&& error)
{
    KZ_TRACE_SCOPE(CoreDataStreamOrdered, KZTrace::lvlDetailed, "CoreDataStreamOrdered::errorReport");
    std::lock_guard<std::mutex> lock(m_write_lock);
    m_inner->errorReport(std::move(error));
}

}  // namespace KZ
