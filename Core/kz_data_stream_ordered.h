#pragma once
// Wraps another data stream so that results reach it in ascending frame order
// without gaps, whatever order the workers write them in. Errors of the whole
// stream (frame -1) pass at once. All writes to the wrapped stream happen
// under one lock, so the wrapped stream needs no lock of its own.

#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Core/kz_data_stream.h"
#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DECLARE(CoreDataStreamOrdered);

namespace KZ {

class CoreDataStreamOrdered : public CoreDataStreamIf {
public:
    explicit CoreDataStreamOrdered(std::shared_ptr<CoreDataStreamIf> inner);

    // Reads through the wrapped stream until it reports the end of input once;
    // after that it returns false without asking it again.
    bool frameRead(BasicTensorVector& frame, int* frame_number) override;

    // Passes the result on when it is the one due next (followed by any held
    // results that are then due); holds it otherwise. Frame -1 goes to the
    // wrapped stream's errorReport at once. Results still held when the
    // stream is destroyed are discarded.
    void resultWrite(json&& result, int frame_number) override;

    void errorReport(json&& error) override;

private:
    std::shared_ptr<CoreDataStreamIf> m_inner;
    int m_next_frame = 0;
    std::mutex m_read_lock;
    std::mutex m_write_lock;
    std::map<int, json> m_held_results;
    bool m_input_ended = false;
};

}  // namespace KZ
