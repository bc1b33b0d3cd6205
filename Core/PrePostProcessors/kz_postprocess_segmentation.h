#pragma once
// Plain segmentation ("Segmentation"): the output tensors themselves are the
// result, integer class maps narrowed to the smallest element type that holds
// their values, so that they travel with as few bytes as possible.

#include "Core/PrePostProcessors/kz_postprocess_base.h"

namespace KZ {

class SegmentationPostprocess : public Postprocess {
public:
    // One JSON tensor per output, in output order: float32 and float64
    // outputs as they are, integer outputs after tensorConvert; null when
    // there are no outputs. The tensors are not changed.
    json forward(BasicTensorVector& tensors) override;
};

// A new tensor (same id, name, shape and quantisation) whose element type is
// the narrowest that the input's values fit:
// - an integer input with no negative value: the smallest of uint8, uint16,
//   uint32, uint64 holding its maximum (uint8 input stays uint8);
// - an integer input with a negative value: the smallest of int8, int16,
//   int32, int64 holding its minimum and maximum;
// - a floating-point input: float32 when every value lies within the finite
//   float32 range (NaN fits), else float64.
// An input without elements keeps its type. Raises for a tensor whose
// element type is none of the ten.
BasicTensor tensorConvert(const BasicTensor& tensor);

}  // namespace KZ
