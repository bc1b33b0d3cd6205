#pragma once
// The quantisation scale of a model input ("InputQuantScale", else
// "InputImgQuantScale"), for the pre-processors that quantise or dequantise
// values with it.

#include <cstddef>

namespace KZ {

class ModelParamsReadAccess;

// The scale of input input_index, refused (error id 5, naming the parameter
// that holds it and its value) unless it is a positive normal single-precision
// number. Values are divided by the scale: a zero (1e-320 reads as 0) would
// divide by zero, a denormal's reciprocal is beyond the float range, and a
// negative or non-finite one describes no quantisation, so none of them could
// quantise with the scale the document gives. Call it only where the scale is
// used on values.
float quantScaleUsed(const ModelParamsReadAccess& params, size_t input_index);

}  // namespace KZ
