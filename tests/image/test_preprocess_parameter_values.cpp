// One table of numeric pre-processing parameters and values that would make
// every model input non-finite, or the same whatever the input: each is
// refused when the pre-processor is built, naming the parameter that holds
// it. Values the pre-processor does not use are not looked at.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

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

TEST(PreprocessParameterValues, ValuesThePreprocessorDoesNotUseAreNotLookedAt)
{
    const json unused[] = {
        image({{"InputImgNormCoeff", 1e300}}),                                  // scaling off
        image(with(kQuantised, {{"InputQuantOffset", 0}, {"InputImgStd", {0}}, {"InputImgMean", {0}},
                                {"InputScaleEn", true}, {"InputScaleCoeff", 0}})),  // the pass-through rule
        image({{"InputQuantOffset", kInfinity}}),                              // no quantisation
        whisperAudio(with(kNormalised, {{"InputScaleCoeff", 1e300}, {"InputNormMean", {1}}, {"InputNormStd", {0}}})),
        tensor({{"InputQuantOffset", kNan}}),  // float kept as float
    };
    for (const json& entry : unused) {
        SCOPED_TRACE(entry.dump());
        EXPECT_NO_THROW(build(entry));
    }
}

}  // namespace
