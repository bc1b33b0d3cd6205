#pragma once
// The source of a job's input frames and the sink of its results. A frame is
// one tensor per model input; a result is a JSON value; frame numbers count
// from 0 per stream, and -1 marks a result that belongs to no frame (an error
// of the whole stream).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZ {

class CoreDataStreamIf {
public:
    virtual ~CoreDataStreamIf() = default;

    // Fills the caller's tensors (one per model input, in order) with the next
    // frame and stores its number through frame_number (may be null). False at
    // the end of input. A frame without tensors is refused with an error: a
    // model without inputs would otherwise read empty frames for ever.
    virtual bool frameRead(BasicTensorVector& frame, int* frame_number) = 0;

    // Delivers one result.
    virtual void resultWrite(json&& result, int frame_number) = 0;

    // Delivers an error that belongs to no frame; by default a result of frame -1.
    virtual void errorReport(json&& error);

    // True once nobody takes results any more (a client that has gone):
    // frames not yet run may then be dropped without a result. By default
    // never.
    virtual bool receiverGone() const { return false; }

    // What a frame's processing builds that its inputs are not (the simulated
    // device reads each input as a JSON document): the frame's input bytes;
    // what building holds at most besides what it builds (the parser's
    // buffers), told without building anything (none when empty); and what
    // it builds, counted up to just past the bound given, holding no more
    // than working meanwhile. Both are asked only by a stream that charges.
    struct FrameBuild {
        uint64_t input_bytes = 0;
        std::function<uint64_t()> working;
        std::function<uint64_t(uint64_t bound)> weigh;
    };

    // Called by a frame's processing before it builds that. A stream that
    // bounds the memory its sender makes the system hold takes room for it,
    // beyond what the frame's inputs were charged on their way in, until the
    // frame's result has left, and raises when the sender cannot have that
    // room (the frame then gets an error result). By default nothing is
    // weighed or charged.
    virtual void frameBuildCharge(int /*frame_number*/, const FrameBuild& /*build*/) {}

    // What a frame's processing builds of one of its inputs (its place among
    // the frame's inputs, its bytes), told from the bytes alone: a server's
    // stream asks it as each frame arrives, on the thread that reads it,
    // where a wait for room is allowed, and takes that room with the frame's
    // bytes, so that frameBuildCharge finds it paid. The FrameBuild told
    // holds bytes only for the call. Empty: told only as the frame runs.
    using InputBuildWeigher = std::function<FrameBuild(size_t input, std::string_view bytes)>;

protected:
    // Raises when the frame has no tensors to fill (see frameRead).
    static void frameSizeCheck(const BasicTensorVector& frame);
};

}  // namespace KZ
