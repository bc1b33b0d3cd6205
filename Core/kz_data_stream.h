#pragma once
// The source of a job's input frames and the sink of its results. A frame is
// one tensor per model input; a result is a JSON value; frame numbers count
// from 0 per stream, and -1 marks a result that belongs to no frame (an error
// of the whole stream).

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

protected:
    // Raises when the frame has no tensors to fill (see frameRead).
    static void frameSizeCheck(const BasicTensorVector& frame);
};

}  // namespace KZ
