// The image pre-processor's reading of the document, seen through what it
// makes of small raw images whose results are worked out by hand: key
// precedence, defaults, layout, rotation, slicing, the pass-through rule, and
// every configuration error with its id.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Utilities/kz_model_parameters.h"
#include "image_reference_data.h"
#include "tests/tensors/tensor_test_helpers.h"

namespace {

using KZ::json;
using ::testing::HasSubstr;

// The 2x2 one-channel image a b / c d.
const std::vector<float> g_abcd{1.5f, 2.0f, 3.0f, 4.0f};

// Leaves a section out when its argument is a null json, which is what the defaults and the
// g_no_model and g_no_device constants are. An empty object is not null and would still add the
// section, so the two are not interchangeable.
json document(const json& entry, const json& model = json(), const json& device = json())
{
    // Each section is an array with one element per input, so a single entry is wrapped here and
    // describes input 0. That is the index error texts show as PRE_PROCESS[ 0 ].
    json doc = {{"PRE_PROCESS", json::array({entry})}};
    if (!model.is_null()) {
        doc["MODEL_PARAMETERS"] = json::array({model});
    }
    if (!device.is_null()) {
        doc["DEVICE"] = json::array({device});
    }
    return doc;
}

// A raw frame holding the values' bytes, as frames bring them.
template <typename T>
KZ::BasicTensor rawFrame(const std::vector<T>& values)
{
    // The buffer is counted in bytes, not elements: four floats make a frame of 16 elements of
    // type KZ_UINT8. The element type is lost on purpose, so the pre-processor has to take it from
    // the document.
    std::string bytes(values.size() * sizeof(T), '\0');
    // An empty vector may hand out a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (!values.empty()) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return kztest::byteTensor(bytes);
}

// Builds a new pre-processor for each call, so no state passes from one case to the next. Errors
// from reading the document and errors from the frame both leave through here. A test that wants
// to tell them apart constructs KZ::Preprocess itself or checks the error code.
KZ::BasicTensor runOne(const json& doc, KZ::BasicTensor&& frame)
{
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(doc)};
    KZ::BasicTensorVector input;
    input.push_back(std::move(frame));
    KZ::BasicTensorVector output = preprocess.forward(std::move(input));
    // An ASSERT macro returns without a value and cannot be used in a function that returns a
    // tensor. The check is therefore a non-fatal one, and the next line guards the access to
    // element 0.
    EXPECT_EQ(output.size(), 1u);
    return output.empty() ? KZ::BasicTensor() : std::move(output[0]);
}

// Widens bytes to floats so that one expected list serves both result types; 0 to 255 are exact in
// a float. Any type other than KZ_UINT8 is read as float, so callers that care about the type
// compare it separately.
std::vector<float> valuesAsFloats(const KZ::BasicTensor& tensor)
{
    if (tensor.dataTypeGet() == KZ_UINT8) {
        const std::vector<uint8_t> bytes = kztest::tensorValues<uint8_t>(tensor);
        return std::vector<float>(bytes.begin(), bytes.end());
    }
    return kztest::tensorValues<float>(tensor);
}

// One row of the table. It is an aggregate filled by position, so a field added or moved here has
// to be added or moved in each row as well.
struct ConfigCase {
    std::string name;
    json entry;  // a raw float image [1, 2, 2, 1] holding a b c d unless the entry says otherwise
    // Null in model or device leaves the whole section out of the document, which is how the rows
    // reach the defaults.
    json model;
    json device;
    // From here on the fields are expectations. The type matters as much as the values, since the
    // same numbers come out as KZ_FLT or as KZ_UINT8 depending on whether quantisation took place.
    KZType type;
    KZ::BasicTensor::shape_t shape;
    std::vector<float> values;
    // The quantisation the result must carry, not the one the document asks for. They differ under
    // the pass-through rule, where a document scale of 0.02 still gives 1.0 and 0 here.
    double scale;
    int64_t zero;
};

// Completes an entry to a raw float image [1, 2, 2, 1] where it names no other.
json rawFloat(json entry)
{
    // emplace leaves a key that is already there untouched, so an entry's own settings survive the
    // completion.
    entry.emplace("InputImgFmt", "RAW");
    // InputRawDataType takes precedence over InputImgRawDataType. Adding it to an entry that uses
    // the second key would hide the very fallback that entry is there to show.
    if (!entry.contains("InputImgRawDataType")) {
        entry.emplace("InputRawDataType", "KZ_FLT");
    }
    // InputShape takes precedence over the separate dimensions, so it must stay out when they are
    // under test. InputH alone is looked at: an entry that gives just InputN, InputW or InputC
    // still receives the 1x2x2x1 shape.
    if (!entry.contains("InputH")) {
        entry.emplace("InputShape", json::array({1, 2, 2, 1}));
    }
    return entry;
}

// Works out the expected pixels in the order the pre-processor applies its steps: coefficient
// first, then mean, then deviation. With factor 1, subtract 1 and divide 2, the pixel 1.5 becomes
// (1.5 - 1) / 2 = 0.25. The defaults leave the later steps without effect.
std::vector<float> scaled(float factor, float subtract = 0.0f, float divide = 1.0f)
{
    std::vector<float> result;
    for (const float value : g_abcd) {
        result.push_back((value * factor - subtract) / divide);
    }
    return result;
}

const std::vector<float> g_rounded{2, 2, 3, 4};  // rint of a b c d, ties to even
// Read row by row, a b / c d turned clockwise is c a / d b: the left column, from the bottom up,
// becomes the top row. Counter-clockwise gives b d / a c, and a half turn reverses the list to d c
// b a.
const std::vector<float> g_clockwise{3.0f, 1.5f, 4.0f, 2.0f};
const std::vector<float> g_counter_clockwise{2.0f, 4.0f, 1.5f, 3.0f};
const std::vector<float> g_half_turn{4.0f, 3.0f, 2.0f, 1.5f};
// Order N, H, W, C. With a single channel and a square image this shape survives a rotation
// unchanged, so the turn shows in the values alone.
const KZ::BasicTensor::shape_t g_shape{1, 2, 2, 1};

class Configuration : public ::testing::TestWithParam<ConfigCase> {};

// Runs one row from start to end: completes the entry, feeds 16 bytes through a new pre-processor,
// then checks type, shape, values and the quantisation attached to the result. The type and shape
// checks do not stop the test, so one run can report several differences.
TEST_P(Configuration, GivesTheWorkedOutResult)
{
    const ConfigCase& c = GetParam();
    const json entry = rawFloat(c.entry);
    std::vector<float> input = g_abcd;
    // A one-channel image reads the same in NHWC and NCHW, so the layout rows need two channels.
    // The pixels (1, 2) and (3, 4) stay 1 2 3 4 in NHWC and become the planes 1 3 and 2 4 in NCHW.
    // The shape is compared as a whole, so any row with 1x1x2x2 gets this input.
    if (entry.value("InputShape", json::array()) == json::array({1, 1, 2, 2})) {
        input = {1.0f, 2.0f, 3.0f, 4.0f};  // two pixels of two channels
    }
    const KZ::BasicTensor result = runOne(document(entry, c.model, c.device), rawFrame(input));
    EXPECT_EQ(result.dataTypeGet(), c.type);
    EXPECT_EQ(result.m_shape, c.shape);
    const std::vector<float> values = valuesAsFloats(result);
    // Must be fatal, because the loop below indexes both lists by the length of the first.
    ASSERT_EQ(values.size(), c.values.size());
    for (size_t e = 0; e < values.size(); ++e) {
        // The tolerance absorbs float rounding in products such as 1.5 / 255; bytes have to match
        // exactly, as they differ by at least 1.
        EXPECT_NEAR(values[e], c.values[e], 1e-6) << "element " << e;
    }
    // Axis -1 goes with exactly one scale and zero point for the whole tensor; the size check
    // guards the reads of element 0 below it.
    EXPECT_EQ(result.m_quant_params.m_axis, -1);
    ASSERT_EQ(result.m_quant_params.m_scales.size(), 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(result.m_quant_params.m_scales[0].m_scale), static_cast<float>(c.scale));
    EXPECT_EQ(result.m_quant_params.m_scales[0].m_zero, c.zero);
}

const json g_no_model;
const json g_no_device;

// Quarter turns come from angle / 90: 45 gives 0.5 and so 1, 44 gives 0, 135 gives 1.5 and so 2,
// -45 gives -1, which is three clockwise turns. The offset is added after rounding: 1.5 with
// offset 5 is 2 + 5 = 7, whereas rounding 6.5 to even would give 6. Dividing by the scale comes
// before both, so 1.5 at scale 0.5 is 3. SLICE2 folds a 2x2 block into one pixel of four channels,
// left column first: a c b d. An InputN of 0 counts as 1. Row names become test names, so they
// must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, Configuration,
    ::testing::Values(
        ConfigCase{"RawFloatWithNothingElseStaysAsItIs", json::object(), g_no_model, g_no_device, KZ_FLT, g_shape,
                   g_abcd, 1.0, 0},
        // Quantisation enabled: InputQuantEn, else ModelQuantEn.
        ConfigCase{"InputQuantEnFalseWinsOverModelQuantEn", {{"InputQuantEn", false}}, {{"ModelQuantEn", true}},
                   g_no_device, KZ_FLT, g_shape, g_abcd, 1.0, 0},
        ConfigCase{"ModelQuantEnIsTheFallback", json::object(), {{"ModelQuantEn", true}}, g_no_device, KZ_UINT8,
                   g_shape, g_rounded, 1.0, 0},
        // Quantisation scale: InputQuantScale, else InputImgQuantScale.
        ConfigCase{"InputQuantScaleWins", {{"InputQuantEn", true}, {"InputQuantScale", 1.0}, {"InputImgQuantScale", 0.5}},
                   g_no_model, g_no_device, KZ_UINT8, g_shape, g_rounded, 1.0, 0},
        ConfigCase{"InputImgQuantScaleIsTheFallback", {{"InputQuantEn", true}, {"InputImgQuantScale", 0.5}},
                   g_no_model, g_no_device, KZ_UINT8, g_shape, {3, 4, 6, 8}, 0.5, 0},
        // Quantisation offset: InputQuantOffset, else InputImgQuantOffset.
        ConfigCase{"InputQuantOffsetZeroWins", {{"InputQuantEn", true}, {"InputQuantOffset", 0}, {"InputImgQuantOffset", 5}},
                   g_no_model, g_no_device, KZ_UINT8, g_shape, g_rounded, 1.0, 0},
        ConfigCase{"InputImgQuantOffsetIsTheFallback", {{"InputQuantEn", true}, {"InputImgQuantOffset", 5}},
                   g_no_model, g_no_device, KZ_UINT8, g_shape, {7, 7, 8, 9}, 1.0, 5},
        // Scaling: InputScaleEn, else InputNormEn, else InputImgNormEn; default off.
        ConfigCase{"InputScaleEnFalseWins", {{"InputScaleEn", false}, {"InputNormEn", true}}, g_no_model, g_no_device,
                   KZ_FLT, g_shape, g_abcd, 1.0, 0},
        ConfigCase{"InputNormEnWinsOverInputImgNormEn", {{"InputNormEn", true}, {"InputImgNormEn", false}}, g_no_model,
                   g_no_device, KZ_FLT, g_shape, scaled(1.0f / 255), 1.0, 0},
        ConfigCase{"InputImgNormEnIsTheLastFallback", {{"InputImgNormEn", true}}, g_no_model, g_no_device, KZ_FLT,
                   g_shape, scaled(1.0f / 255), 1.0, 0},
        // Coefficient: InputScaleCoeff, else InputNormCoeff, else InputImgNormCoeff.
        ConfigCase{"InputScaleCoeffWins", {{"InputScaleEn", true}, {"InputScaleCoeff", 0.5}, {"InputNormCoeff", 0.25}},
                   g_no_model, g_no_device, KZ_FLT, g_shape, scaled(0.5f), 1.0, 0},
        ConfigCase{"InputNormCoeffWinsOverInputImgNormCoeff",
                   {{"InputScaleEn", true}, {"InputNormCoeff", 0.25}, {"InputImgNormCoeff", 2}}, g_no_model,
                   g_no_device, KZ_FLT, g_shape, scaled(0.25f), 1.0, 0},
        ConfigCase{"InputImgNormCoeffIsTheLastFallback", {{"InputScaleEn", true}, {"InputImgNormCoeff", 2}},
                   g_no_model, g_no_device, KZ_FLT, g_shape, scaled(2.0f), 1.0, 0},
        // Mean and standard deviation: InputNorm*, else InputImg*; a mean alone normalises unscaled.
        ConfigCase{"InputNormMeanAndStdWin",
                   {{"InputNormMean", {1}}, {"InputNormStd", {2}}, {"InputImgMean", {0}}, {"InputImgStd", {1}}},
                   g_no_model, g_no_device, KZ_FLT, g_shape, scaled(1.0f, 1.0f, 2.0f), 1.0, 0},
        ConfigCase{"InputImgMeanAndStdAreTheFallback", {{"InputImgMean", {1}}, {"InputImgStd", {4}}}, g_no_model,
                   g_no_device, KZ_FLT, g_shape, scaled(1.0f, 1.0f, 4.0f), 1.0, 0},
        ConfigCase{"ZeroMeanDropsTheDivision", {{"InputScaleEn", true}, {"InputScaleCoeff", 0.5}, {"InputNormMean", {0}},
                   {"InputNormStd", {0.25}}}, g_no_model, g_no_device, KZ_FLT, g_shape, scaled(0.5f), 1.0, 0},
        // Raw data type: InputRawDataType, else InputImgRawDataType.
        ConfigCase{"InputImgRawDataTypeIsTheFallback",
                   {{"InputImgRawDataType", "KZ_UINT8"}, {"InputShape", {1, 4, 4, 1}}},
                   g_no_model, g_no_device, KZ_FLT, (KZ::BasicTensor::shape_t{1, 4, 4, 1}),
                   {0, 0, 192, 63, 0, 0, 0, 64, 0, 0, 64, 64, 0, 0, 128, 64}, 1.0, 0},
        // Layout: InputTensorLayout, else InputFmt, else ModelFmt; "auto" asks the runtime agent.
        ConfigCase{"InputTensorLayoutWins", {{"InputShape", {1, 1, 2, 2}}, {"InputTensorLayout", "NHWC"},
                   {"InputFmt", "NCHW"}}, g_no_model, g_no_device, KZ_FLT, (KZ::BasicTensor::shape_t{1, 1, 2, 2}),
                   {1, 2, 3, 4}, 1.0, 0},
        ConfigCase{"InputFmtInLowerCaseWinsOverModelFmt", {{"InputShape", {1, 1, 2, 2}}, {"InputFmt", "nchw"}},
                   {{"ModelFmt", "NHWC"}}, g_no_device, KZ_FLT, (KZ::BasicTensor::shape_t{1, 2, 1, 2}), {1, 3, 2, 4},
                   1.0, 0},
        ConfigCase{"ModelFmtIsTheLastFallback", {{"InputShape", {1, 1, 2, 2}}}, {{"ModelFmt", "Nchw"}}, g_no_device,
                   KZ_FLT, (KZ::BasicTensor::shape_t{1, 2, 1, 2}), {1, 3, 2, 4}, 1.0, 0},
        ConfigCase{"AutoWithOpenvinoIsNchw", {{"InputShape", {1, 1, 2, 2}}}, g_no_model, {{"RuntimeAgent", "OPENVINO"}},
                   KZ_FLT, (KZ::BasicTensor::shape_t{1, 2, 1, 2}), {1, 3, 2, 4}, 1.0, 0},
        ConfigCase{"AutoWithOnnxIsNchw", {{"InputShape", {1, 1, 2, 2}}, {"InputTensorLayout", "Auto"}}, g_no_model,
                   {{"RuntimeAgent", "ONNX"}}, KZ_FLT, (KZ::BasicTensor::shape_t{1, 2, 1, 2}), {1, 3, 2, 4}, 1.0, 0},
        ConfigCase{"AutoWithTensorrtIsNchw", {{"InputShape", {1, 1, 2, 2}}}, g_no_model, {{"RuntimeAgent", "TENSORRT"}},
                   KZ_FLT, (KZ::BasicTensor::shape_t{1, 2, 1, 2}), {1, 3, 2, 4}, 1.0, 0},
        ConfigCase{"AutoWithTheAgentInLowerCaseIsNhwc", {{"InputShape", {1, 1, 2, 2}}}, g_no_model,
                   {{"RuntimeAgent", "openvino"}}, KZ_FLT, (KZ::BasicTensor::shape_t{1, 1, 2, 2}), {1, 2, 3, 4}, 1.0,
                   0},
        ConfigCase{"AutoWithTheDefaultAgentIsNhwc", {{"InputShape", {1, 1, 2, 2}}}, g_no_model, g_no_device, KZ_FLT,
                   (KZ::BasicTensor::shape_t{1, 1, 2, 2}), {1, 2, 3, 4}, 1.0, 0},
        ConfigCase{"NhwcWithOpenvinoIsNhwc", {{"InputShape", {1, 1, 2, 2}}, {"InputTensorLayout", "NHWC"}}, g_no_model,
                   {{"RuntimeAgent", "OPENVINO"}}, KZ_FLT, (KZ::BasicTensor::shape_t{1, 1, 2, 2}), {1, 2, 3, 4}, 1.0,
                   0},
        // Shape: InputShape, else InputN/H/W/C (themselves falling back to MODEL_PARAMETERS), 1 where absent.
        ConfigCase{"DimensionsFromModelParameters", {{"InputH", 2}, {"InputN", 0}},
                   {{"ModelInputW", 2}, {"ModelInputC", 1}}, g_no_device, KZ_FLT, g_shape, g_abcd, 1.0, 0},
        // Rotation: quarter turns rounded half away from zero; -90 is 270; only square images turn.
        ConfigCase{"Rotate90Clockwise", {{"InputImgRotation", 90}}, g_no_model, g_no_device, KZ_FLT, g_shape,
                   g_clockwise, 1.0, 0},
        ConfigCase{"Rotate45IsOneQuarterTurn", {{"InputImgRotation", 45}}, g_no_model, g_no_device, KZ_FLT, g_shape,
                   g_clockwise, 1.0, 0},
        ConfigCase{"Rotate44IsNone", {{"InputImgRotation", 44}}, g_no_model, g_no_device, KZ_FLT, g_shape, g_abcd,
                   1.0, 0},
        ConfigCase{"Rotate135IsAHalfTurn", {{"InputImgRotation", 135}}, g_no_model, g_no_device, KZ_FLT, g_shape,
                   g_half_turn, 1.0, 0},
        ConfigCase{"Rotate270CounterClockwise", {{"InputImgRotation", 270}}, g_no_model, g_no_device, KZ_FLT, g_shape,
                   g_counter_clockwise, 1.0, 0},
        ConfigCase{"RotateMinus90IsCounterClockwise", {{"InputImgRotation", -90}}, g_no_model, g_no_device, KZ_FLT,
                   g_shape, g_counter_clockwise, 1.0, 0},
        ConfigCase{"RotateMinus45IsCounterClockwise", {{"InputImgRotation", -45}}, g_no_model, g_no_device, KZ_FLT,
                   g_shape, g_counter_clockwise, 1.0, 0},
        ConfigCase{"RotateMinus270IsClockwise", {{"InputImgRotation", -270}}, g_no_model, g_no_device, KZ_FLT,
                   g_shape, g_clockwise, 1.0, 0},
        ConfigCase{"Rotate360IsNone", {{"InputImgRotation", 360}}, g_no_model, g_no_device, KZ_FLT, g_shape, g_abcd,
                   1.0, 0},
        ConfigCase{"NonSquareNeverTurns", {{"InputImgRotation", 90}, {"InputShape", {1, 1, 4, 1}}}, g_no_model,
                   g_no_device, KZ_FLT, (KZ::BasicTensor::shape_t{1, 1, 4, 1}), g_abcd, 1.0, 0},
        // Slicing: only "SLICE2" slices.
        ConfigCase{"Slice2", {{"InputImgSliceType", "SLICE2"}}, g_no_model, g_no_device, KZ_FLT,
                   (KZ::BasicTensor::shape_t{1, 1, 1, 4}), {1.5f, 3.0f, 2.0f, 4.0f}, 1.0, 0},
        ConfigCase{"Slice2InLowerCaseIsNone", {{"InputImgSliceType", "slice2"}}, g_no_model, g_no_device, KZ_FLT,
                   g_shape, g_abcd, 1.0, 0},
        ConfigCase{"SliceNone", {{"InputImgSliceType", "NONE"}}, g_no_model, g_no_device, KZ_FLT, g_shape, g_abcd, 1.0,
                   0},
        // Pass-through: normalising and quantising with a neutral mean or deviation and offset 0.
        ConfigCase{"PassThroughKeepsFloatsWhateverTheScale",
                   {{"InputScaleEn", true}, {"InputQuantEn", true}, {"InputQuantScale", 0.02}}, g_no_model, g_no_device,
                   KZ_FLT, g_shape, g_abcd, 1.0, 0},
        ConfigCase{"PassThroughWithZeroMean",
                   {{"InputScaleEn", true}, {"InputQuantEn", true}, {"InputNormMean", {0}}, {"InputNormStd", {0.5}}},
                   g_no_model, g_no_device, KZ_FLT, g_shape, g_abcd, 1.0, 0},
        ConfigCase{"PassThroughWithUnitStd",
                   {{"InputQuantEn", true}, {"InputNormMean", {0.5}}, {"InputNormStd", {1}}}, g_no_model, g_no_device,
                   KZ_FLT, g_shape, g_abcd, 1.0, 0},
        ConfigCase{"NoPassThroughWithAnOffset",
                   {{"InputScaleEn", true}, {"InputScaleCoeff", 2}, {"InputQuantEn", true}, {"InputQuantOffset", 1}},
                   g_no_model, g_no_device, KZ_UINT8, g_shape, {4, 5, 7, 9}, 1.0, 1},
        ConfigCase{"NoPassThroughWithMeanAndStd",
                   {{"InputQuantEn", true}, {"InputNormMean", {1}}, {"InputNormStd", {0.25}}}, g_no_model, g_no_device,
                   KZ_UINT8, g_shape, {2, 4, 8, 12}, 1.0, 0}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// The same rule as in the table, here with byte pixels, where skipped arithmetic is easy to see:
// 255 scaled by 1/255 and quantised with 0.02 would be 50, and 7 would be 1. All four bytes have
// to come out as they went in, and the result reports scale 1 because 0.02 was never applied.
TEST(ImagePreprocess, PassThroughHandsTheBytesOnWithTheirQuantisation)
{
    const json entry = {{"InputImgFmt", "RAW"}, {"InputShape", {1, 2, 2, 1}}, {"InputScaleEn", true},
                        {"InputQuantEn", true}, {"InputQuantScale", 0.02}};
    const KZ::BasicTensor result = runOne(document(entry), rawFrame<uint8_t>({0, 7, 128, 255}));
    EXPECT_EQ(result.dataTypeGet(), KZ_UINT8);
    EXPECT_EQ(kztest::tensorValues<uint8_t>(result), (std::vector<uint8_t>{0, 7, 128, 255}));
    EXPECT_EQ(result.m_quant_params.m_scales[0].m_scale, 1.0);
    EXPECT_EQ(result.m_quant_params.m_scales[0].m_zero, 0);
}

// Slicing halves height and width and multiplies the channels by four: 640 / 2 = 320 and 3 * 4 =
// 12. The pixel values play no part, so the image is filled with one number.
TEST(ImagePreprocess, SliceShapesOfAModelInput)
{
    const std::vector<uint8_t> image(640 * 640 * 3, 9);
    // Names neither a raw data type nor a layout. Raw pixels then default to one byte each, which
    // fits the 640 * 640 * 3 = 1228800 bytes of the frame, and the layout without a DEVICE section
    // is NHWC.
    json entry = {{"InputImgFmt", "RAW"}, {"InputShape", {1, 640, 640, 3}}, {"InputImgSliceType", "SLICE2"},
                  {"InputQuantEn", true}};
    EXPECT_EQ(runOne(document(entry), rawFrame(image)).m_shape, (KZ::BasicTensor::shape_t{1, 320, 320, 12}));
    // Changes the order of the output alone. InputShape is still read as N, H, W, C, so the same
    // frame remains valid and just the place of the 12 channels moves.
    entry["InputTensorLayout"] = "NCHW";
    EXPECT_EQ(runOne(document(entry), rawFrame(image)).m_shape, (KZ::BasicTensor::shape_t{1, 12, 320, 320}));
}

// These errors are raised while the pre-processor is being constructed, before there is a frame.
// Entries with more than one unusual value also fix the order of the checks: PNG together with YUV
// reports the format, and unequal mean and deviation arrays are reported ahead of a two-element
// InputShape.
TEST(ImagePreprocess, ConfigurationErrorsNameTheValue)
{
    const struct {
        json entry;
        std::string message;
        // Start of the source location in the error text. It shows which component refused the
        // document: the image pre-processor itself, or the parameter reader for a shape of the
        // wrong length.
        const char* location;
    } cases[] = {
        {{{"InputImgFmt", "PNG"}, {"InputColorSpace", "YUV"}}, "Unknown image format PNG", "kz_preprocess_image.cpp: "},
        {{{"InputImgFmt", "jpeg"}}, "Unknown image format jpeg", "kz_preprocess_image.cpp: "},
        {{{"InputColorSpace", "YUV"}, {"InputNormMean", {1, 2}}}, "Unknown image color space YUV",
         "kz_preprocess_image.cpp: "},
        {{{"InputColorSpace", "rgb"}}, "Unknown image color space rgb", "kz_preprocess_image.cpp: "},
        {{{"InputImgFmt", "RAW"}, {"InputRawDataType", "KZ_INT8"}}, "Not supported raw data type KZ_INT8",
         "kz_preprocess_image.cpp: "},
        {{{"InputImgFmt", "RAW"}, {"InputImgRawDataType", "KZ_BOGUS"}}, "Not supported raw data type KZ_BOGUS",
         "kz_preprocess_image.cpp: "},
        {{{"InputNormMean", {1, 2}}, {"InputNormStd", {1}}, {"InputShape", {1, 2}}},
         "Image normalization mean and StDev arrays must have equal size", "kz_preprocess_image.cpp: "},
        {{{"InputShape", {1, 2, 3}}},
         "The input shape parameter InputShape for input #0 must have 4 elements, while it has 3",
         "kz_model_parameters.cpp: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const json doc = document(c.entry);
        const std::string text = kztest::expectKZException(
            [&] { KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(doc)}; }, KZ::ERR_INCORRECT_PARAMETER);
        // The line breaks on both sides demand that the message fills a line of its own, so a
        // longer text that merely contains it does not pass.
        EXPECT_THAT(text, HasSubstr("\n" + c.message + "\n"));
        EXPECT_THAT(text, HasSubstr(c.location));
    }
}

// Where values are quantised the scale must be a positive normal number: a
// scale of 0, and 1e-320, which reads as 0, were taken as 1 and quantised
// with a scale the document does not give. Where it quantises nothing
// (quantisation off, or the pass-through rule) it is not looked at.
TEST(ImagePreprocess, QuantisationScalesThatCannotQuantiseAreRefused)
{
    // The text names the key that supplied the scale, which is the fallback key when that one was
    // used. The value follows as the document writes it, so an integer 0 ends in "0" and a
    // floating 0.0 in "0.0".
    const std::string own = "parameter 'InputQuantScale' in section 'PRE_PROCESS[ 0 ]' holds a quantisation scale "
                            "that is not a positive normal single-precision number: ";
    const struct {
        // Null except where quantisation is switched on from MODEL_PARAMETERS, which shows that
        // the check follows the resolved setting and not just InputQuantEn.
        json entry;
        json model;
        std::string named;
    } cases[] = {
        {{{"InputQuantEn", true}, {"InputQuantScale", 0}}, json(), own + "0"},
        {{{"InputQuantEn", true}, {"InputQuantScale", 1e-320}}, json(), own + "1e-320"},
        {{{"InputQuantScale", 1e-40}}, {{"ModelQuantEn", true}}, own + "1e-40"},  // a denormal float
        {{{"InputQuantEn", true}, {"InputQuantScale", -0.02}}, json(), own + "-0.02"},
        {{{"InputQuantEn", true}, {"InputImgQuantScale", 0.0}}, json(),
         "parameter 'InputImgQuantScale' in section 'PRE_PROCESS[ 0 ]' holds a quantisation scale that is not a "
         "positive normal single-precision number: 0.0"},
        // Normalised, then quantised.
        {{{"InputScaleEn", true}, {"InputQuantEn", true}, {"InputQuantOffset", 1}, {"InputQuantScale", 0}}, json(),
         own + "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        // Completing the entry to a valid raw image leaves the scale as the one thing to refuse.
        const json doc = document(rawFloat(c.entry), c.model);
        const std::string text = kztest::expectKZException(
            [&] { KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(doc)}; }, KZ::ERR_INCORRECT_PARAMETER);
        EXPECT_THAT(text, HasSubstr("\nIncorrect JSON configuration: " + c.named + "\n"));
    }
    // Two ways for a scale of 0 to go unused: the first document never enables quantisation, the
    // second meets the pass-through rule (scaling and quantising, no mean, offset 0). Both must
    // hand the floats on unchanged, so 1.5 stays 1.5 even though scaling is enabled in the second.
    for (const json& unused : {json{{"InputQuantScale", 0}},
                               json{{"InputScaleEn", true}, {"InputQuantEn", true}, {"InputQuantScale", 0}}}) {
        SCOPED_TRACE(unused.dump());
        EXPECT_EQ(valuesAsFloats(runOne(document(rawFloat(unused)), rawFrame(g_abcd))), g_abcd);
    }
}

// Float pixels can be anything: a frame whose pixel the coefficient, a mean
// or a deviation takes beyond the float range, or whose pixel is NaN or an
// infinity, is refused when normalised to floats (it reached the model as an
// infinity or NaN); quantised afterwards, every value saturates to a byte.
TEST(ImagePreprocess, FloatPixelsNormalisedBeyondTheFloatRangeAreRefusedPerFrame)
{
    // Finite itself, but out of range after either step: 1e37 * 255 is 2.55e39 and 1e37 / 0.01 is
    // 1e39, while the largest float is about 3.4e38.
    const float kHuge = 1e37f;
    const json by_coefficient = {{"InputImgFmt", "RAW"},  {"InputRawDataType", "KZ_FLT"}, {"InputShape", {1, 2, 2, 1}},
                                 {"InputScaleEn", true}, {"InputScaleCoeff", 255},      {"InputTensorLayout", "NHWC"}};
    json by_deviation = by_coefficient;
    // update overwrites keys that exist and adds the others. InputScaleCoeff stays in the entry at
    // 255 but has no effect once InputScaleEn is false.
    by_deviation.update({{"InputScaleEn", false}, {"InputNormMean", {1}}, {"InputNormStd", {0.01}}});
    // The same arithmetic with planar output. With one channel the element order is the same in
    // both layouts, so the expected values and the index in the error text hold here too.
    json to_planes = by_deviation;
    to_planes["InputTensorLayout"] = "NCHW";
    const float kNan = std::numeric_limits<float>::quiet_NaN();
    const float kInfinity = std::numeric_limits<float>::infinity();
    for (const json& entry : {by_coefficient, by_deviation, to_planes}) {
        SCOPED_TRACE(entry.dump());
        // Finite pixels that stay finite: the values the test computes.
        const KZ::BasicTensor fine = runOne(document(entry), rawFrame(g_abcd));
        const std::vector<float> values = valuesAsFloats(fine);
        ASSERT_EQ(values.size(), g_abcd.size());
        for (size_t e = 0; e < values.size(); ++e) {
            // For the pixel 1.5 this gives 382.5 with the coefficient and (1.5 - 1) * 100 = 50
            // with the deviation. The deviation is applied as a reciprocal, and the comparison
            // allows a few units in the last place.
            const float expected = entry["InputScaleEn"].get<bool>() ? g_abcd[e] * 255.0f
                                                                     : (g_abcd[e] - 1.0f) * (1.0f / 0.01f);
            EXPECT_FLOAT_EQ(values[e], expected);
        }
        // The odd pixel sits at index 1, which is the "value 1" the message must name. NaN and
        // infinity are wrong on arrival, the two large values become so through the arithmetic,
        // and all four end in the same error.
        for (const float pixel : {kHuge, -kHuge, kNan, kInfinity}) {
            SCOPED_TRACE(pixel);
            // ERR_INCORRECT_VALUE marks a fault of the frame. Errors in the document use
            // ERR_INCORRECT_PARAMETER, so the code tells that this document was accepted.
            const std::string text = kztest::expectKZException(
                [&] { (void)runOne(document(entry), rawFrame(std::vector<float>{1.5f, pixel, 3.0f, 4.0f})); },
                KZ::ERR_INCORRECT_VALUE);
            EXPECT_THAT(text, HasSubstr("ImagePreprocess: value 1 of the normalised float image is "));
        }
        // Quantised afterwards: saturated bytes.
        json quantised = entry;
        // The offset must not be 0: scaling and quantising with offset 0 and no mean is the
        // pass-through rule, and the coefficient entry would return its floats untouched instead
        // of bytes.
        quantised.update({{"InputQuantEn", true}, {"InputQuantOffset", 3}});
        const KZ::BasicTensor bytes =
            runOne(document(quantised), rawFrame(std::vector<float>{1.5f, kHuge, 3.0f, -kHuge}));
        ASSERT_EQ(bytes.dataTypeGet(), KZ_UINT8);
        const std::vector<uint8_t> codes = kztest::tensorValues<uint8_t>(bytes);
        // Saturation covers the offset as well: the large negative pixel ends at 0, not at the
        // zero point 3.
        EXPECT_EQ(codes[1], 255);
        EXPECT_EQ(codes[3], 0);
    }
}

// With no InputImgFmt the format is JPEG, whose decoder yields bytes, so the raw type has no
// meaning there. The same KZ_INT8 in a RAW entry is refused, as the table of configuration errors
// shows.
TEST(ImagePreprocess, JpegDocumentsDoNotReadTheRawDataType)
{
    const json doc = document({{"InputRawDataType", "KZ_INT8"}});
    EXPECT_NO_THROW(KZ::Preprocess{KZ::ModelParamsReadAccess(doc)});
}

// The document is valid, so construction succeeds and the error comes from running the frame.
// Three floats are 12 bytes, while 1x2x2x1 floats need 4 * 4 = 16; sizes are compared in bytes
// because the frame carries no element type of its own.
TEST(ImagePreprocess, RawInputOfAnotherByteCountIsTheReshapeError)
{
    const json doc = document(rawFloat(json::object()));
    const std::string text = kztest::expectKZException(
        [&] { runOne(doc, rawFrame<float>({1, 2, 3})); }, KZ::ERR_INCORRECT_PARAMETER);
    EXPECT_THAT(text, HasSubstr("Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape "
                                "12 of type KZ_UINT8 is 12, while the linear size after reshaping to shape 1x2x2x1 "
                                "of type KZ_FLT is 16"));
}

// Covers three refusals in turn: another byte count, the same byte count in other dimensions, and
// data the decoder cannot finish. The first compares 48 * 64 * 3 = 9216 bytes with 1228800. The
// second needs a check of its own, since 64 * 48 * 3 is 9216 too and a plain reshape would accept
// it and scramble the rows.
TEST(ImagePreprocess, JpegOfAnotherSizeIsTheReshapeErrorAndDecoderErrorsPassThrough)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    const auto& decoder = kztest::imageReferences().decoder;
    const std::string color = kztest::referenceBytes(decoder["color"]["file"]);
    EXPECT_THAT(kztest::expectKZException(
                    [&] { runOne(document({{"InputShape", {1, 640, 640, 3}}}), kztest::byteTensor(color)); },
                    KZ::ERR_INCORRECT_PARAMETER),
                HasSubstr("Original linear size of shape 1x48x64x3 of type KZ_UINT8 is 9216, while the linear size "
                          "after reshaping to shape 1x640x640x3 of type KZ_UINT8 is 1228800"));
    // The same byte count in other dimensions is no match either: nothing is resized or re-chunked.
    EXPECT_THAT(kztest::expectKZException(
                    [&] { runOne(document({{"InputShape", {1, 64, 48, 3}}}), kztest::byteTensor(color)); },
                    KZ::ERR_INCORRECT_PARAMETER),
                HasSubstr("The JPEG image of height x width x channels 48x64x3 does not match the expected shape "
                          "1x64x48x3"));
    // A decoder failure keeps its own code, ERR_OPERATION_FAILED, and the library's message, apart
    // from the ERR_INCORRECT_PARAMETER of the size checks above.
    const std::string truncated = kztest::referenceBytes(decoder["truncated"]["file"]);
    EXPECT_THAT(kztest::expectKZException(
                    [&] { runOne(document({{"InputShape", {1, 48, 64, 3}}}), kztest::byteTensor(truncated)); },
                    KZ::ERR_OPERATION_FAILED),
                HasSubstr("JPEG library error: Premature end of JPEG file"));
}

TEST(ImagePreprocess, ADocumentWithoutPreProcessHasOneImageInputWithDefaults)
{
    KZ_REQUIRE_IMAGE_REFERENCES();
    // Defaults: JPEG, RGB, shape 1x1x1x1; only the shape can refuse this 48x64 colour image.
    const std::string color = kztest::referenceBytes(kztest::imageReferences().decoder["color"]["file"]);
    // The second document has an object with two members in place of the array. It counts as two
    // inputs, neither with usable settings, so both fall back to the defaults.
    for (const json& doc : {json::object(), json{{"PRE_PROCESS", {{"a", 1}, {"b", 2}}}}}) {
        KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(doc)};
        KZ::BasicTensorVector frame;
        // The frame has to supply one tensor per input, hence two images for the document with two
        // members and one for the empty document.
        for (size_t input = 0; input < (doc.contains("PRE_PROCESS") ? 2u : 1u); ++input) {
            frame.push_back(kztest::byteTensor(color));
        }
        EXPECT_THAT(kztest::expectKZException([&] { preprocess.forward(std::move(frame)); },
                                              KZ::ERR_INCORRECT_PARAMETER),
                    HasSubstr("reshaping to shape 1x1x1x1 of type KZ_UINT8 is 1"));
    }
}

// Entries and frame tensors are paired by position, and results come out in that order. Each input
// keeps its own type: the rotated image stays float, and the integers pass through as KZ_INT32
// with the sign of -6 intact.
TEST(ImagePreprocess, ImageThenTensorInputsConcatenateInOrder)
{
    const json doc = {{"PRE_PROCESS", json::array({rawFloat({{"InputImgRotation", 90}}),
                                                   {{"InputType", "Tensor"}, {"InputShape", {3}},
                                                    {"InputRawDataType", "KZ_INT32"}}})}};
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(doc)};
    KZ::BasicTensorVector frame;
    frame.push_back(rawFrame(g_abcd));
    frame.push_back(rawFrame<int32_t>({5, -6, 7}));
    const KZ::BasicTensorVector output = preprocess.forward(std::move(frame));
    // Fatal, because both elements are read below.
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(kztest::tensorValues<float>(output[0]), g_clockwise);
    EXPECT_EQ(kztest::tensorValues<int32_t>(output[1]), (std::vector<int32_t>{5, -6, 7}));
}

}  // namespace
