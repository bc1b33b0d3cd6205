#pragma once
// The numeric pre-processing parameters whose value alone would make a model
// input non-finite, or the same whatever the input: a deviation of 0, a
// coefficient beyond the float range, a sampling rate at or below 0. Each
// check refuses such a value at configuration (error id 5, naming the
// parameter that holds it and its value), and only where the value is used,
// as quantScaleUsed does for the quantisation scale.

#include <cstddef>
#include <vector>

namespace KZ {

class ModelParamsReadAccess;

// The scale coefficient ("InputScaleCoeff", else "InputNormCoeff", else
// "InputImgNormCoeff") as the float it is applied as: refused unless finite
// and not 0, since a product with 0 is 0 and one with an infinity is infinite
// or NaN for every value.
float scaleCoefficientUsed(const ModelParamsReadAccess& params, size_t input_index);

// The normalisation lists ("InputNormMean", else "InputImgMean";
// "InputNormStd", else "InputImgStd"): every mean must be finite, every
// deviation a normal float (0 divides by zero, a denormal's reciprocal is
// beyond the float range, an infinity turns every value into 0), and every
// mean over its deviation a float.
void normalisationListsCheck(const ModelParamsReadAccess& params, size_t input_index, const std::vector<float>& mean,
                             const std::vector<float>& std_dev);

// The quantisation offset ("InputQuantOffset", else "InputImgQuantOffset"):
// refused unless finite, since an infinite or NaN zero point gives one code
// for every value.
float quantOffsetUsed(const ModelParamsReadAccess& params, size_t input_index);

// The audio sampling rate ("InputSamplingRate") as a float: refused unless a
// positive normal number, since every frequency of the spectrum is a multiple
// of it.
float samplingRateUsed(const ModelParamsReadAccess& params, size_t input_index);

// The mel frequency range [fmin, fmax] as the document gives it
// ("InputMelFrequencyRange"), before it is taken as floats: refused when a
// bound is not a finite float or fmin is negative.
void melRangeValuesCheck(const ModelParamsReadAccess& params, size_t input_index, const std::vector<double>& range);

// The mel range in use (given or the pipeline's default) against the sampling
// rate: refused when fmin is at or above half the rate, where no band holds a
// frequency of the spectrum and every spectrogram is the same. Names the range
// when the document gives it, else the sampling rate.
void melRangeReachCheck(const ModelParamsReadAccess& params, size_t input_index, float fmin, float sampling_rate);

}  // namespace KZ
