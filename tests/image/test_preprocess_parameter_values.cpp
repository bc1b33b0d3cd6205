// One table of numeric pre-processing parameters and values that would make
// every model input non-finite, or the same whatever the input: each is
// refused when the pre-processor is built, naming the parameter that holds
// it. Values the pre-processor does not use are not looked at.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/tensors/tensor_test_helpers.h"

namespace {

using KZ::json;
using ::testing::HasSubstr;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

json image(const json& extra)
{
    json entry = {{"InputType", "Image"}, {"InputImgFmt", "RAW"}, {"InputRawDataType", "KZ_FLT"},
                  {"InputShape", {1, 2, 2, 3}}};
    entry.update(extra);
    return entry;
}

json classicAudio(const json& extra)
{
    json entry = {{"InputType", "Audio"}, {"InputWaveformSize", 1000}, {"InputH", 4}, {"InputW", 8}};
    entry.update(extra);
    return entry;
}

json whisperAudio(const json& extra)
{
    json entry = {{"InputType", "Audio"}, {"InputWaveformSize", 1600}, {"InputTensorLayout", "NHWC"},
                  {"InputN", 1},          {"InputH", 1},               {"InputW", 10},
                  {"InputC", 80}};
    entry.update(extra);
    return entry;
}

json tensor(const json& extra)
{
    json entry = {{"InputType", "Tensor"}, {"InputRawDataType", "KZ_FLT"}, {"InputShape", {1, 4}}};
    entry.update(extra);
    return entry;
}

void build(const json& entry)
{
    const json document = {{"PRE_PROCESS", json::array({entry})}};
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
}

const json kNormalised = {{"InputScaleEn", true}};
const json kQuantised = {{"InputQuantEn", true}, {"InputQuantScale", 0.02}};

json with(json base, const json& extra)
{
    base.update(extra);
    return base;
}

TEST(PreprocessParameterValues, ThoseThatMakeEveryInputNonFiniteOrTheSameAreRefusedNamingTheParameter)
{
    const struct {
        const char* what;
        json entry;
        const char* parameter;
    } cases[] = {
        // Image: deviations, means and the coefficient where values are normalised.
        {"deviation 0", image(with(kNormalised, {{"InputImgMean", {0.5, 0.5, 0.5}}, {"InputImgStd", {1, 0, 1}}})),
         "InputImgStd"},
        {"deviation 0, own key", image({{"InputNormMean", {1}}, {"InputNormStd", {0}}}), "InputNormStd"},
        {"denormal deviation", image({{"InputNormMean", {1}}, {"InputNormStd", {1e-40}}}), "InputNormStd"},
        {"infinite deviation", image({{"InputNormMean", {1}}, {"InputNormStd", {kInfinity}}}), "InputNormStd"},
        {"NaN deviation", image({{"InputNormMean", {1}}, {"InputNormStd", {kNan}}}), "InputNormStd"},
        {"deviation 0 before quantisation",
         image(with(with(kNormalised, kQuantised), {{"InputNormMean", {0.5}}, {"InputNormStd", {0}}})),
         "InputNormStd"},
        {"NaN mean", image({{"InputImgMean", {kNan}}, {"InputImgStd", {2}}}), "InputImgMean"},
        {"mean over deviation beyond float", image({{"InputNormMean", {1e30}}, {"InputNormStd", {1e-30}}}),
         "InputNormMean"},
        {"coefficient beyond float", image({{"InputImgNormEn", true}, {"InputImgNormCoeff", 1e300}}),
         "InputImgNormCoeff"},
        {"coefficient NaN", image({{"InputImgNormEn", true}, {"InputImgNormCoeff", kNan}}), "InputImgNormCoeff"},
        {"coefficient 0", image(with(kNormalised, {{"InputScaleCoeff", 0}})), "InputScaleCoeff"},
        {"coefficient that is 0 as a float", image({{"InputNormEn", true}, {"InputNormCoeff", 1e-50}}),
         "InputNormCoeff"},
        {"infinite quantisation offset", image(with(kQuantised, {{"InputQuantOffset", kInfinity}})),
         "InputQuantOffset"},
        {"NaN quantisation offset", image(with(kQuantised, {{"InputImgQuantOffset", kNan}})), "InputImgQuantOffset"},
        // Tensor: the offset where values are converted.
        {"tensor NaN offset", tensor(with(kQuantised, {{"InputQuantOffset", kNan}})), "InputQuantOffset"},
        {"tensor infinite offset", tensor({{"InputRawDataType", "KZ_UINT8"}, {"InputQuantOffset", -kInfinity}}),
         "InputQuantOffset"},
        // Audio: the log values' coefficient and lists (classic), the offset,
        // the sampling rate and the mel range (both pipelines).
        {"audio coefficient beyond float", classicAudio(with(kNormalised, {{"InputScaleCoeff", 1e300}})),
         "InputScaleCoeff"},
        {"audio deviation 0", classicAudio({{"InputNormMean", {-5}}, {"InputNormStd", {0}}}), "InputNormStd"},
        {"audio infinite offset", classicAudio(with(kQuantised, {{"InputQuantOffset", kInfinity}})),
         "InputQuantOffset"},
        {"sampling rate 0", classicAudio({{"InputSamplingRate", 0}}), "InputSamplingRate"},
        {"negative sampling rate", classicAudio({{"InputSamplingRate", -16000}}), "InputSamplingRate"},
        {"sampling rate NaN", classicAudio({{"InputSamplingRate", kNan}}), "InputSamplingRate"},
        {"sampling rate beyond float", classicAudio({{"InputSamplingRate", 1e300}}), "InputSamplingRate"},
        {"sampling rate that is 0 as a float", classicAudio({{"InputSamplingRate", 1e-50}}), "InputSamplingRate"},
        {"whisper sampling rate 0", whisperAudio({{"InputSamplingRate", 0}}), "InputSamplingRate"},
        {"whisper negative sampling rate", whisperAudio({{"InputSamplingRate", -16000}}), "InputSamplingRate"},
        // 125 Hz, the classic pipeline's lowest mel frequency, lies above half of 200 Hz.
        {"sampling rate below twice the lowest mel frequency", classicAudio({{"InputSamplingRate", 200}}),
         "InputSamplingRate"},
        {"negative mel frequency", classicAudio({{"InputMelFrequencyRange", {-100, 4000}}}),
         "InputMelFrequencyRange"},
        {"mel frequency beyond float", whisperAudio({{"InputMelFrequencyRange", {0, 1e300}}}),
         "InputMelFrequencyRange"},
        {"mel range above half the sampling rate", classicAudio({{"InputMelFrequencyRange", {9000, 12000}}}),
         "InputMelFrequencyRange"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.entry.dump());
        const std::string text = kztest::expectKZException([&] { build(c.entry); }, KZ::ERR_INCORRECT_PARAMETER);
        EXPECT_THAT(text, HasSubstr("Incorrect JSON configuration: parameter '" + std::string(c.parameter) +
                                    "' in section 'PRE_PROCESS[ 0 ]'"));
    }
}

// Values the pre-processor computes from bounded inputs (8-bit codes and
// pixels, the log-mel values of any finite waveform) with the document's
// scale, offset, coefficient, means and deviations: where some input would
// reach beyond the float range (an infinity handed to the model as a value,
// or in a quantised spectrogram a 0 for a value too large for 255), the
// document is refused when the pre-processor is built, naming the parameter
// that takes the values there. Each was taken: bytes [0, 1, 128, 255] of a
// tensor with scale 3.4e38 became [0, 3.4e38, inf, inf].
TEST(PreprocessParameterValues, ThoseThatTakeBoundedInputsBeyondTheFloatRangeAreRefusedNamingTheParameter)
{
    const json kBytes = {{"InputType", "Tensor"}, {"InputRawDataType", "KZ_UINT8"}, {"InputShape", {1, 4}}};
    const json kJpeg = {{"InputType", "Image"}, {"InputImgFmt", "JPEG"}, {"InputShape", {1, 2, 2, 3}}};
    const json kRawBytes = image({{"InputRawDataType", "KZ_UINT8"}});
    const struct {
        const char* what;
        json entry;
        const char* parameter;
    } cases[] = {
        // Tensor bytes dequantised to floats, (q - offset) * scale.
        {"tensor scale 3.4e38", with(kBytes, {{"InputQuantScale", 3.4e38}}), "InputQuantScale"},
        {"tensor scale 1e37", with(kBytes, {{"InputQuantScale", 1e37}}), "InputQuantScale"},
        {"tensor scale, fallback key", with(kBytes, {{"InputImgQuantScale", 2e36}}), "InputImgQuantScale"},
        {"tensor scale with a negative offset", with(kBytes, {{"InputQuantScale", 1.4e36}, {"InputQuantOffset", -1e3}}),
         "InputQuantScale"},
        {"tensor offset", with(kBytes, {{"InputQuantScale", 2}, {"InputQuantOffset", -3e38}}), "InputQuantOffset"},
        {"tensor offset above the codes", with(kBytes, {{"InputQuantScale", 4}, {"InputImgQuantOffset", 1e38}}),
         "InputImgQuantOffset"},
        {"tensor NaN scale", with(kBytes, {{"InputQuantScale", kNan}}), "InputQuantScale"},
        {"tensor infinite scale", with(kBytes, {{"InputQuantScale", kInfinity}}), "InputQuantScale"},
        // Image pixels of 8 bits (JPEG or raw) normalised to floats, quantised or not.
        {"JPEG coefficient", with(kJpeg, {{"InputScaleEn", true}, {"InputScaleCoeff", 1e37}}), "InputScaleCoeff"},
        {"JPEG coefficient, quantised after",
         with(with(kJpeg, kQuantised), {{"InputNormEn", true}, {"InputNormCoeff", 3e36}, {"InputQuantOffset", 1}}),
         "InputNormCoeff"},
        {"raw bytes coefficient", with(kRawBytes, {{"InputImgNormEn", true}, {"InputImgNormCoeff", 2e36}}),
         "InputImgNormCoeff"},
        {"JPEG mean", with(kJpeg, {{"InputScaleEn", true}, {"InputScaleCoeff", 1e36}, {"InputNormMean", {0, -1e38, 0}},
                                   {"InputNormStd", {1, 1, 2}}}),
         "InputNormMean"},
        {"JPEG deviation", with(kJpeg, {{"InputScaleEn", false}, {"InputImgMean", {1, 1, 1}},
                                        {"InputImgStd", {1, 1, 1e-37}}}),
         "InputImgStd"},
        {"raw bytes deviation, one list entry", with(kRawBytes, {{"InputNormMean", {-1}}, {"InputNormStd", {2e-37}}}),
         "InputNormStd"},
        // Audio: log-mel values of any finite waveform, normalised (classic) and quantised (both).
        {"audio coefficient", classicAudio(with(kNormalised, {{"InputScaleCoeff", 1e37}})), "InputScaleCoeff"},
        {"audio deviation", classicAudio({{"InputNormMean", {-5}}, {"InputNormStd", {2e-37}}}), "InputNormStd"},
        {"audio mean", classicAudio(with(kNormalised, {{"InputScaleCoeff", 1e36}, {"InputNormMean", {-3e38}},
                                                       {"InputNormStd", {2}}})),
         "InputNormMean"},
        {"audio quantisation scale", classicAudio({{"InputQuantEn", true}, {"InputQuantScale", 2e-38}}),
         "InputQuantScale"},
        {"audio quantisation scale after a coefficient",
         classicAudio(with(kNormalised, {{"InputScaleCoeff", 1e30}, {"InputQuantEn", true},
                                         {"InputImgQuantScale", 1e-8}})),
         "InputImgQuantScale"},
        {"whisper quantisation scale", whisperAudio({{"InputQuantEn", true}, {"InputQuantScale", 2e-38}}),
         "InputQuantScale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.entry.dump());
        const std::string text = kztest::expectKZException([&] { build(c.entry); }, KZ::ERR_INCORRECT_PARAMETER);
        EXPECT_THAT(text, HasSubstr("Incorrect JSON configuration: parameter '" + std::string(c.parameter) +
                                    "' in section 'PRE_PROCESS[ 0 ]'"));
    }
}

// Just inside the float range: taken, and every value the model gets is
// finite, as the test computes it.
TEST(PreprocessParameterValues, TheLargestScalesWithinTheFloatRangeAreTakenAndGiveFiniteValues)
{
    constexpr float kLargest = std::numeric_limits<float>::max();
    const struct {
        float scale;
        float offset;
    } cases[] = {{kLargest / 256, 0}, {kLargest / 512, -255}, {kLargest / 512, 255}, {1e36f, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.scale) + " " + std::to_string(c.offset));
        const json document = {{"PRE_PROCESS", json::array({{{"InputType", "Tensor"},
                                                             {"InputRawDataType", "KZ_UINT8"},
                                                             {"InputShape", {1, 4}},
                                                             {"InputQuantScale", c.scale},
                                                             {"InputQuantOffset", c.offset}}})}};
        KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
        const std::vector<uint8_t> codes = {0, 1, 128, 255};
        KZ::BasicTensor input(0, "in", {codes.size()}, KZ_UINT8);
        std::copy(codes.begin(), codes.end(), input.data<uint8_t>());
        KZ::BasicTensorVector frame;
        frame.push_back(std::move(input));
        const KZ::BasicTensorVector out = preprocess.forward(std::move(frame));
        ASSERT_EQ(out.size(), 1u);
        const float* values = out[0].data<float>();
        ASSERT_NE(values, nullptr);
        for (size_t e = 0; e < codes.size(); ++e) {
            EXPECT_TRUE(std::isfinite(values[e])) << "code " << int(codes[e]) << " gives " << values[e];
            EXPECT_EQ(values[e], (static_cast<float>(codes[e]) - c.offset) * c.scale);
        }
    }
}

TEST(PreprocessParameterValues, ValuesThePreprocessorDoesNotUseAreNotLookedAt)
{
    const json unused[] = {
        image({{"InputImgNormCoeff", 1e300}}),                                  // scaling off
        image(with(kQuantised, {{"InputQuantOffset", 0}, {"InputImgStd", {0}}, {"InputImgMean", {0}},
                                {"InputScaleEn", true}, {"InputScaleCoeff", 0}})),  // the pass-through rule
        image({{"InputQuantOffset", kInfinity}}),                              // no quantisation
        whisperAudio(with(kNormalised, {{"InputScaleCoeff", 1e300}, {"InputNormMean", {1}}, {"InputNormStd", {0}}})),
        tensor({{"InputQuantOffset", kNan}}),  // float kept as float
        // Tensors kept in their type carry the scale: no code is dequantised.
        tensor({{"InputRawDataType", "KZ_INT8"}, {"InputQuantScale", 3.4e38}}),
        tensor({{"InputRawDataType", "KZ_INT16"}, {"InputQuantScale", 3.4e38}, {"InputQuantOffset", -3e38}}),
        tensor({{"InputRawDataType", "KZ_UINT8"}, {"InputQuantEn", true}, {"InputQuantScale", 3.4e38}}),
    };
    for (const json& entry : unused) {
        SCOPED_TRACE(entry.dump());
        EXPECT_NO_THROW(build(entry));
    }
}

}  // namespace
