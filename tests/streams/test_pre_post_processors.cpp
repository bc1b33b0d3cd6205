/*
 * Checks how the PRE_PROCESS and POST_PROCESS sections of a JSON document turn into working
 * processors, and what these do to tensors. The preprocessing tests build a document, construct
 * KZ::Preprocess from it, send a frame of raw byte tensors through forward and compare the type,
 * shape, values and quantisation parameters that come out. Wrong configuration has to fail in the
 * constructor, while a frame that does not fit the configuration fails in forward. The later tests
 * cover the postprocessor factory, the settings and labels a postprocessor reads, and the
 * selection of output tensors by name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/streams/stream_test_helpers.h"

namespace {

using KZ::json;

// Puts the section in as given, so a caller can pass an array of inputs or a null. The doubled
// braces matter: the JSON library reads a list made only of pairs that start with a string as an
// object.
json preDocument(const json& pre_process)
{
    return json{{"PRE_PROCESS", pre_process}};
}

// A raw byte tensor as it arrives from a stream, holding the given values' bytes.
template <typename T>
KZ::BasicTensor rawTensor(const std::vector<T>& values, int32_t id = 0)
{
    KZ::BasicTensor tensor;
    // Allocated as char with the byte count as its only dimension, so the tensor itself does not
    // tell the element type. Two int16_t values give shape {4}; the processor has to take type and
    // shape from the document.
    tensor.alloc<char>(id, "in", {values.size() * sizeof(T)}, KZ::BasicTensor::quant_params_t(), nullptr);
    // An empty vector may return a null data pointer, and memcpy must not be given one even for
    // zero bytes. The zero-length prompt case comes through here.
    if (!values.empty()) {
        std::memcpy(tensor.m_data, values.data(), values.size() * sizeof(T));
    }
    return tensor;
}

// Takes the tensor by value and moves it on, so a temporary from rawTensor can be passed directly.
// The frame holds exactly one tensor and therefore suits only documents with one input.
KZ::BasicTensorVector frameOf(KZ::BasicTensor tensor)
{
    KZ::BasicTensorVector frame;
    frame.push_back(std::move(tensor));
    return frame;
}

// Input type names are compared with case, so 'audio' is not taken for 'Audio'. The message quotes
// the name just as the document spells it.
TEST(Preprocess, InputKindsDifferingInCaseAreUnknown)
{
    const struct {
        json pre_process;
        KZ::KZErrorID id;
        const char* message;
    } cases[] = {
        {json::array({{{"InputType", "audio"}}}), KZ::ERR_INCORRECT_PARAMETER,
         "Preprocessor: unknown input type 'audio'"},
        {json::array({{{"InputType", "prompt"}}}), KZ::ERR_INCORRECT_PARAMETER,
         "Preprocessor: unknown input type 'prompt'"},
        {json::array({{{"InputType", "image"}}}), KZ::ERR_INCORRECT_PARAMETER,
         "Preprocessor: unknown input type 'image'"},
    };
    for (const auto& c : cases) {
        const json document = c.pre_process.is_null() ? json::object() : preDocument(c.pre_process);
        // The braces are needed: with parentheses this line would declare a function with a
        // parameter named document, nothing would be constructed and no error could be raised.
        kztest::expectKZError([&] { KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)}; }, c.id,
                              c.message);
    }
}

TEST(Preprocess, NoInputsAcceptOnlyAnEmptyFrame)
{
    // An empty array and a null section both mean zero inputs; neither is an error in the
    // constructor.
    for (const json& pre_process : {json::array(), json()}) {
        const json document = preDocument(pre_process);
        KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
        EXPECT_TRUE(preprocess.forward(KZ::BasicTensorVector()).empty());
        // The frame must have exactly as many tensors as the document has inputs. One surplus
        // tensor is refused, not ignored, and the message gives both counts, here 1 and 0.
        kztest::expectKZError([&] { preprocess.forward(frameOf(rawTensor<uint8_t>({1}))); },
                              KZ::ERR_INCORRECT_PARAMETER,
                              "Preprocessor: the number of elements in the input frame data 1 does not match the "
                              "number of model inputs 0");
    }
}

// Tensor number i of the frame belongs to entry number i of PRE_PROCESS, and the results come out
// in that same order.
TEST(Preprocess, TwoTensorInputsConcatenateInInputOrder)
{
    const json document = preDocument(json::array({
        {{"InputType", "Tensor"}, {"InputShape", {2}}, {"InputRawDataType", "KZ_INT16"}},
        {{"InputType", "Tensor"}, {"InputShape", {1, 3}}, {"InputRawDataType", "KZ_INT8"}},
    }));
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
    KZ::BasicTensorVector frame;
    // The ids 10 and 11 show whether order and id survive. The value 300 does not fit in one byte,
    // so reading it back proves that the four raw bytes were taken as two int16_t elements instead
    // of being converted one by one.
    frame.push_back(rawTensor<int16_t>({-2, 300}, 10));
    frame.push_back(rawTensor<int8_t>({1, 2, 3}, 11));

    KZ::BasicTensorVector out = preprocess.forward(std::move(frame));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].m_id, 10);
    EXPECT_EQ(out[0].dataTypeGet(), KZ_INT16);
    EXPECT_EQ(out[0].data<int16_t>()[1], 300);
    EXPECT_EQ(out[1].m_shape, (KZ::BasicTensor::shape_t{1, 3}));
    EXPECT_EQ(out[1].data<int8_t>()[2], 3);

    // Uses the same preprocessor again after a successful run. The single tensor would fit the
    // first input, yet the frame is refused because the count is 1 where 2 are configured.
    KZ::BasicTensorVector short_frame;
    short_frame.push_back(rawTensor<int16_t>({1, 2}));
    kztest::expectKZError([&] { preprocess.forward(std::move(short_frame)); }, KZ::ERR_INCORRECT_PARAMETER,
                          "input frame data 1 does not match the number of model inputs 2");
}

// With InputQuantEn false the floats pass through, and the output still carries one pair of
// quantisation parameters, the neutral scale 1.0 and zero point 0.
TEST(TensorPreprocess, FloatInputWithoutQuantisationKeepsItsValues)
{
    const json document = preDocument(json::array(
        {{{"InputType", "Tensor"}, {"InputShape", {1, 3, 2, 2}}, {"InputRawDataType", "KZ_FLT"}, {"InputQuantEn", false}}}));
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
    std::vector<float> values(12);
    for (size_t i = 0; i < values.size(); ++i) {
        // Multiples of 0.25 up to 2.75 are exact in binary floating point, so the test can compare
        // for equality without a tolerance. The 12 values fill the shape 1 x 3 x 2 x 2.
        values[i] = 0.25f * static_cast<float>(i);
    }
    KZ::BasicTensorVector out = preprocess.forward(frameOf(rawTensor(values)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dataTypeGet(), KZ_FLT);
    EXPECT_EQ(out[0].m_shape, (KZ::BasicTensor::shape_t{1, 3, 2, 2}));
    EXPECT_EQ(std::vector<float>(out[0].data<float>(), out[0].data<float>() + 12), values);
    EXPECT_EQ(out[0].m_quant_params.m_scales[0].m_scale, 1.0);
    EXPECT_EQ(out[0].m_quant_params.m_scales[0].m_zero, 0);
}

// Each value is divided by the scale, rounded, shifted by the offset and limited to 0..255, so the
// float input comes out as KZ_UINT8.
TEST(TensorPreprocess, FloatInputIsQuantisedWithTiesToEven)
{
    const json document = preDocument(json::array({{{"InputType", "Tensor"},
                                                    {"InputShape", {6}},
                                                    {"InputRawDataType", "KZ_FLT"},
                                                    {"InputQuantEn", true},
                                                    {"InputQuantScale", 0.5},
                                                    {"InputQuantOffset", 10}}}));
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
    // v / 0.5 = 2v: 0.25 -> 0.5 rounds to 0, 0.75 -> 1.5 rounds to 2; clamped at both ends.
    KZ::BasicTensorVector out = preprocess.forward(frameOf(rawTensor<float>({0.25f, 0.75f, 1.0f, -20.0f, 200.0f, 3.2f})));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dataTypeGet(), KZ_UINT8);
    const uint8_t* q = out[0].data<uint8_t>();
    // The values the note above leaves out: 1.0 gives 2 + 10 = 12, and 3.2 gives 6.4, rounded to
    // 6, and then 16. -20 gives -40 + 10 = -30, limited to 0, and 200 gives 400 + 10 = 410,
    // limited to 255.
    EXPECT_EQ(std::vector<int>(q, q + 6), (std::vector<int>{10, 12, 12, 0, 255, 16}));
    EXPECT_EQ(out[0].m_quant_params.m_scales[0].m_scale, 0.5);
    EXPECT_EQ(out[0].m_quant_params.m_scales[0].m_zero, 10);
}

// Values without a quantised level (NaN) become 0 instead of an undefined
// conversion; an offset beyond the zero point's range is clamped.
TEST(TensorPreprocess, QuantisationWithoutALevelGivesZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        double scale;
        double offset;
        std::vector<float> input;
        std::vector<int> expected;
        // Expected m_zero of the output. It is a 64-bit integer while the document's offset is a
        // double, so an offset such as 1e30 has to be limited before it can be stored.
        int64_t zero_point;
    };
    // With scale 1 and offset 10, the input 1 gives 11, -1 gives 9 and 300 gives 310, limited to
    // 255. Infinities are limited to the ends of the range like other large values; only NaN, with
    // either sign, has no place in it. An offset of 1e30 or -1e30 outweighs the input, so the
    // results are all 255 or all 0.
    const Case cases[] = {
        {"large inputs", 1.0, 10, {1.0f, -1.0f, 0.0f, nan, inf, 300.0f}, {11, 9, 10, 0, 255, 255}, 10},
        {"NaN inputs", 0.5, 10, {nan, -nan, 1.0f, nan}, {0, 0, 12, 0}, 10},
        {"infinite inputs", 0.5, 10, {inf, -inf}, {255, 0}, 10},
        {"offset beyond the zero point", 0.5, 1e30, {1.0f, -1.0f}, {255, 255}, std::numeric_limits<int64_t>::max()},
        {"offset below the zero point", 0.5, -1e30, {1.0f}, {0}, std::numeric_limits<int64_t>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // InputShape follows the length of each case's input, because forward raises an error when
        // the bytes of the tensor do not fill the configured shape.
        const json document = preDocument(json::array({{{"InputType", "Tensor"},
                                                        {"InputShape", {c.input.size()}},
                                                        {"InputRawDataType", "KZ_FLT"},
                                                        {"InputQuantEn", true},
                                                        {"InputQuantScale", c.scale},
                                                        {"InputQuantOffset", c.offset}}}));
        KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
        KZ::BasicTensorVector out = preprocess.forward(frameOf(rawTensor<float>(c.input)));
        ASSERT_EQ(out.size(), 1u);
        const uint8_t* q = out[0].data<uint8_t>();
        EXPECT_EQ(std::vector<int>(q, q + c.input.size()), c.expected);
        EXPECT_EQ(out[0].m_quant_params.m_scales[0].m_zero, c.zero_point);
        // The expected scale is narrowed to float and widened again. For 0.5 and 1.0 this changes
        // nothing, since both are exact in single precision; a new case with a scale like 0.1
        // would depend on it.
        EXPECT_EQ(out[0].m_quant_params.m_scales[0].m_scale, static_cast<double>(static_cast<float>(c.scale)));
    }
}

// A KZ_UINT8 input is converted to float without InputQuantEn being present. The value is (byte -
// offset) * scale: 10 gives 0, 0 gives -5 and 255 gives 245 * 0.5 = 122.5.
TEST(TensorPreprocess, ByteInputIsDequantisedToFloat)
{
    const json document = preDocument(json::array({{{"InputType", "Tensor"},
                                                    {"InputShape", {3}},
                                                    {"InputRawDataType", "KZ_UINT8"},
                                                    {"InputQuantScale", 0.5},
                                                    {"InputQuantOffset", 10}}}));
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
    KZ::BasicTensorVector out = preprocess.forward(frameOf(rawTensor<uint8_t>({10, 0, 255})));
    ASSERT_EQ(out[0].dataTypeGet(), KZ_FLT);
    const float* v = out[0].data<float>();
    EXPECT_EQ(std::vector<float>(v, v + 3), (std::vector<float>{0.0f, -5.0f, 122.5f}));
}

// Where values are converted with it, in both directions, the scale must be a
// positive normal number: a scale of 0 (also 1e-320, which reads as 0) was
// taken as 1.0, converting with a scale the document does not give. A tensor
// that keeps its type only carries the scale, and carries a 0 as 1.0.
TEST(TensorPreprocess, ConversionScalesThatCannotConvertAreRefused)
{
    const struct {
        const char* raw_type;
        // Together with raw_type this picks the direction: KZ_UINT8 with false converts bytes to
        // float, KZ_FLT with true converts floats to bytes.
        bool quantised;
        // Kept as json and not as a double, so that the integer 0 and the floating-point 0.0 stay
        // apart. The message prints the value in the form the document holds, "0" for one and
        // "0.0" for the other.
        json scale;
        const char* shown;
    } cases[] = {
        {"KZ_UINT8", false, 0.0, "0.0"},
        {"KZ_UINT8", false, 1e-320, "1e-320"},
        {"KZ_UINT8", false, -0.5, "-0.5"},
        {"KZ_FLT", true, 0, "0"},
        {"KZ_FLT", true, 1e-320, "1e-320"},
        {"KZ_FLT", true, 1e-40, "1e-40"},  // a denormal float, whose reciprocal is infinite
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.raw_type) + " " + c.shown);
        const json document = preDocument(json::array({{{"InputType", "Tensor"},
                                                        {"InputShape", {3}},
                                                        {"InputRawDataType", c.raw_type},
                                                        {"InputQuantEn", c.quantised},
                                                        {"InputQuantScale", c.scale},
                                                        {"InputQuantOffset", 10}}}));
        // The scale is judged while the configuration is read, so the error comes from the
        // constructor and no frame is needed to trigger it.
        kztest::expectKZError([&] { KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)}; },
                              KZ::ERR_INCORRECT_PARAMETER,
                              "\nIncorrect JSON configuration: parameter 'InputQuantScale' in section 'PRE_PROCESS[ 0 ]' "
                              "holds a quantisation scale that is not a positive normal single-precision number: " +
                                  std::string(c.shown) + "\n");
    }
    // The fallback names itself.
    const json fallback = preDocument(json::array({{{"InputType", "Tensor"},
                                                    {"InputShape", {3}},
                                                    {"InputRawDataType", "KZ_UINT8"},
                                                    {"InputImgQuantScale", 0.0}}}));
    // InputImgQuantScale is read here because InputQuantScale is absent. The message has to name
    // the key that really held the value, or the user would look for a parameter that is not in
    // the document.
    kztest::expectKZError([&] { KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(fallback)}; },
                          KZ::ERR_INCORRECT_PARAMETER, "parameter 'InputImgQuantScale' in section 'PRE_PROCESS[ 0 ]'");

    // The same scale of 0.0 that is refused for KZ_UINT8 is accepted here, because a KZ_INT8
    // tensor keeps its type and its values. The offset of 10 is still passed on as the zero point.
    const json carried = preDocument(json::array({{{"InputType", "Tensor"},
                                                   {"InputShape", {3}},
                                                   {"InputRawDataType", "KZ_INT8"},
                                                   {"InputQuantScale", 0.0},
                                                   {"InputQuantOffset", 10}}}));
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(carried)};
    KZ::BasicTensorVector out = preprocess.forward(frameOf(rawTensor<int8_t>({10, 0, -1})));
    ASSERT_EQ(out[0].dataTypeGet(), KZ_INT8);
    EXPECT_EQ(out[0].m_quant_params.m_scales[0].m_scale, 1.0);
    EXPECT_EQ(out[0].m_quant_params.m_scales[0].m_zero, 10);
}

// A prompt needs no InputShape: the output has one dimension, the number of bytes received. The
// element type is KZ_UINT8 unless InputRawDataType names another, and an empty prompt is valid and
// gives shape {0}.
TEST(PromptPreprocess, BytesBecomeAOneDimensionalTensor)
{
    const struct {
        const char* type;  // nullptr: the key is absent
        KZType expected;
        size_t bytes;
    } cases[] = {
        {nullptr, KZ_UINT8, 17},
        {"KZ_UINT8", KZ_UINT8, 0},
        {"KZ_INT8", KZ_INT8, 5},
    };
    for (const auto& c : cases) {
        json entry = {{"InputType", "Prompt"}};
        if (c.type != nullptr) {
            entry["InputRawDataType"] = c.type;
        }
        const json document = preDocument(json::array({entry}));
        KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
        std::vector<uint8_t> text(c.bytes);
        for (size_t i = 0; i < text.size(); ++i) {
            // The longest case has 17 bytes, 'a' to 'q', so the values are all different and a
            // shifted or shortened copy would show.
            text[i] = static_cast<uint8_t>('a' + i);
        }
        // A prompt may arrive as a tensor of any element type: its bytes count.
        KZ::BasicTensor input = rawTensor<uint8_t>(text, 7);
        // Set to something other than scale 1.0 and zero point 0, so the checks below can tell
        // parameters carried over from the input from freshly made ones. Id and name are expected
        // to survive in the same way.
        input.m_quant_params.m_scales = {{0.5, 3}};
        KZ::BasicTensorVector out = preprocess.forward(frameOf(std::move(input)));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].m_shape, (KZ::BasicTensor::shape_t{c.bytes}));
        EXPECT_EQ(out[0].dataTypeGet(), c.expected);
        EXPECT_EQ(out[0].m_id, 7);
        EXPECT_EQ(out[0].m_name, "in");
        // An ASSERT and not an EXPECT, because the next line reads element 0 and must not run on
        // an empty list.
        ASSERT_EQ(out[0].m_quant_params.m_scales.size(), 1u);
        EXPECT_EQ(out[0].m_quant_params.m_scales[0].m_zero, 3);
        // With zero bytes there is nothing to compare, and the data pointer is not used at all.
        if (c.bytes > 0) {
            const auto* bytes = static_cast<const uint8_t*>(out[0].m_data);
            EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + c.bytes), text);
        }
    }

    // Four floats are 16 bytes of prompt.
    const json document = preDocument(json::array({{{"InputType", "Prompt"}}}));
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
    KZ::BasicTensorVector out = preprocess.forward(frameOf(rawTensor<float>({1, 2, 3, 4})));
    EXPECT_EQ(out[0].m_shape, (KZ::BasicTensor::shape_t{16}));
}

// A type must be eight bits wide and spelled with its full name, so "uint8" is refused just like
// KZ_FLT. The refusal comes from the constructor, before a prompt arrives.
TEST(PromptPreprocess, OnlyEightBitElementTypesAreAccepted)
{
    for (const char* type : {"KZ_FLT", "KZ_UINT16", "KZ_INT16", "KZ_INT32", "KZ_INT64", "KZ_DBL", "KZ_UINT32",
                             "KZ_UINT64", "uint8", "KZ_UNDEFINED"}) {
        const json document = preDocument(json::array({{{"InputType", "Prompt"}, {"InputRawDataType", type}}}));
        kztest::expectKZError([&] { KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)}; },
                              KZ::ERR_INCORRECT_PARAMETER,
                              std::string("Prompt Preprocessor: tensor data type not supported: ") + type);
    }
}

TEST(TensorPreprocess, OtherTypesPassUnconvertedButCarryTheQuantisation)
{
    // Without InputShape the shape is built from the separate dimensions, here InputH 1 and InputW
    // 2, which gives {1, 2}. InputQuantEn is true but converts nothing for KZ_INT32, so -7 and
    // 70000 stay as they are.
    const json document = preDocument(json::array({{{"InputType", "Tensor"},
                                                    {"InputH", 1},
                                                    {"InputW", 2},
                                                    {"InputRawDataType", "KZ_INT32"},
                                                    {"InputQuantEn", true},
                                                    {"InputQuantScale", 0.25},
                                                    {"InputQuantOffset", 3.7}}}));
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
    KZ::BasicTensorVector out = preprocess.forward(frameOf(rawTensor<int32_t>({-7, 70000})));
    ASSERT_EQ(out[0].dataTypeGet(), KZ_INT32);
    EXPECT_EQ(out[0].m_shape, (KZ::BasicTensor::shape_t{1, 2}));
    EXPECT_EQ(out[0].data<int32_t>()[1], 70000);
    EXPECT_EQ(out[0].m_quant_params.m_scales[0].m_scale, 0.25);
    EXPECT_EQ(out[0].m_quant_params.m_scales[0].m_zero, 3);  // truncated toward zero
}

TEST(TensorPreprocess, ConfigurationAndSizeErrors)
{
    // These entries fail in the constructor. The first gives neither InputShape nor separate
    // dimensions, which leaves a shape with no dimension; the second names a type that does not
    // exist, as the accepted name is KZ_FLT.
    const struct {
        json entry;
        const char* message;
    } cases[] = {
        {{{"InputType", "Tensor"}, {"InputRawDataType", "KZ_FLT"}},
         "Preprocessor: input tensor shape must have at least 1 dimension"},
        {{{"InputType", "Tensor"}, {"InputShape", {2}}, {"InputRawDataType", "KZ_FLOAT"}},
         "Tensor Preprocessor: tensor data type not supported: KZ_FLOAT"},
    };
    for (const auto& c : cases) {
        const json document = preDocument(json::array({c.entry}));
        kztest::expectKZError([&] { KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)}; },
                              KZ::ERR_INCORRECT_PARAMETER, c.message);
    }

    const json document =
        preDocument(json::array({{{"InputType", "Tensor"}, {"InputShape", {4}}, {"InputRawDataType", "KZ_FLT"}}}));
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
    // This configuration is valid, so the constructor succeeds and only the frame is wrong: shape
    // {4} of floats needs 16 bytes, and two floats bring 8.
    kztest::expectKZError([&] { preprocess.forward(frameOf(rawTensor<float>({1.0f, 2.0f}))); },
                          KZ::ERR_INCORRECT_PARAMETER, "Cannot reshape the tensor: incompatible linear sizes");
}

// Exposes the base configuration for inspection.
class InspectedPostprocess : public KZ::PassThroughPostprocess {
public:
    int32_t width() const { return m_model_input_width; }
    int32_t height() const { return m_model_input_height; }
    double confidence() const { return m_OutputConfThreshold; }
    double nms() const { return m_OutputNMSThreshold; }
    bool softmax() const { return m_OutputSoftmaxEn; }
    int32_t adjustment() const { return m_OutputClassIDAdjustment; }
    // Returned by reference, so the result must not outlive the postprocessor.
    const std::vector<int32_t>& inputs() const { return m_PostProcessorInputs; }
};

// A missing type, "None", "none" and a name nobody knows all lead to a postprocessor that
// serialises its input; an unknown name is not an error. Only "Null" gives one that drops the
// tensors and returns an empty array.
TEST(Postprocess, FactoryChoosesByTypeName)
{
    const struct {
        json post_process;
        bool null_result;
    } cases[] = {
        {json::array({json::object()}), false},
        {json::array({{{"OutputPostprocessType", "None"}}}), false},
        {json::array({{{"OutputPostprocessType", "none"}}}), false},
        {json::array({{{"OutputPostprocessType", "SomethingElse"}}}), false},
        {json::array({{{"OutputPostprocessType", "Null"}}}), true},
    };
    for (const auto& c : cases) {
        const json document = {{"PRE_PROCESS", json::array({{{"InputType", "Tensor"}}})}, {"POST_PROCESS", c.post_process}};
        auto postprocessor = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document));
        ASSERT_TRUE(postprocessor);
        KZ::BasicTensorVector outputs;
        // One tensor is needed to tell the two kinds apart: serialising gives an array of one
        // element, while "Null" gives an array of none.
        outputs.emplace_back(0, "a", KZ::BasicTensor::shape_t{1}, KZ_FLT);
        const json result = postprocessor->forward(outputs);
        if (c.null_result) {
            EXPECT_EQ(result, json::array()) << c.post_process.dump();
        } else {
            ASSERT_TRUE(result.is_array()) << c.post_process.dump();
            EXPECT_EQ(result.size(), 1u);
        }
    }
}

TEST(Postprocess, PassThroughSerialisesEveryTensorInOrder)
{
    const json document = json::object();
    auto postprocessor = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document));
    KZ::BasicTensorVector none;
    // With no tensors the pass-through result is a JSON null and not an empty array, so it differs
    // from what the "Null" type returns.
    EXPECT_TRUE(postprocessor->forward(none).is_null());

    KZ::BasicTensorVector outputs;
    outputs.emplace_back(3, "first", KZ::BasicTensor::shape_t{2}, KZ_INT16);
    outputs.emplace_back(4, "second", KZ::BasicTensor::shape_t{1, 3}, KZ_FLT);
    // Only the second tensor needs a known value. The first is compared with its own
    // serialisation, so its contents do not matter.
    outputs[1].data<float>()[2] = 2.5f;
    const json result = postprocessor->forward(outputs);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], KZ::JsonHelper::tensorSerialize(outputs[0]));
    EXPECT_EQ(result[1]["name"], "second");
    // The data is held as raw binary: 3 floats of 4 bytes each make 12.
    EXPECT_EQ(result[1]["data"].get_binary().size(), 12u);
}

TEST(Postprocess, BaseConfigurationTakesTheFirstImageInput)
{
    // The image is the second entry on purpose. Width and height must come from the first input
    // whose type is Image, not from entry 0, which is Audio here and has no size.
    const json document = {
        {"PRE_PROCESS", json::array({{{"InputType", "Audio"}},
                                     {{"InputType", "Image"}, {"InputH", 480}, {"InputW", 640}, {"InputC", 3}}})},
        {"POST_PROCESS", json::array({{{"OutputConfThreshold", 0.5},
                                       {"OutputNMSThreshold", 0.4},
                                       {"OutputSoftmaxEn", true},
                                       {"OutputClassIDAdjustment", -1},
                                       {"PostProcessorInputs", {2, 0}}}})}};
    // The factory does not know this test class, so the object is created directly and configure
    // has to be called before the accessors mean anything.
    InspectedPostprocess postprocessor;
    postprocessor.configure(KZ::ModelParamsReadAccess(document));
    EXPECT_EQ(postprocessor.width(), 640);
    EXPECT_EQ(postprocessor.height(), 480);
    EXPECT_EQ(postprocessor.confidence(), 0.5);
    EXPECT_EQ(postprocessor.nms(), 0.4);
    EXPECT_TRUE(postprocessor.softmax());
    EXPECT_EQ(postprocessor.adjustment(), -1);
    EXPECT_EQ(postprocessor.inputs(), (std::vector<int32_t>{2, 0}));

    // The InputH of 5 belongs to a Tensor input and is not used, so the size stays 0 x 0. With no
    // POST_PROCESS section the thresholds fall back to 0.3 and 0.6, and the list of inputs is
    // empty.
    const json no_image = {{"PRE_PROCESS", json::array({{{"InputType", "Tensor"}, {"InputH", 5}}})}};
    InspectedPostprocess defaults;
    defaults.configure(KZ::ModelParamsReadAccess(no_image));
    EXPECT_EQ(defaults.width(), 0);
    EXPECT_EQ(defaults.height(), 0);
    EXPECT_EQ(defaults.confidence(), 0.3);
    EXPECT_EQ(defaults.nms(), 0.6);
    EXPECT_TRUE(defaults.inputs().empty());
}

TEST(Postprocess, LabelsComeFromTheDictionaryOrTheIdText)
{
    const std::string labels_path = std::string(std::getenv("HOME")) + "/labels.json";
    // The stream is a temporary and is destroyed at the end of this statement, which flushes and
    // closes the file before the postprocessor reads it. A named stream would still be open and
    // might not have written its text yet.
    std::ofstream(labels_path) << R"({"5": "car", "6": 17})";
    const json document = {{"PRE_PROCESS", json::array({{{"InputType", "Tensor"}}})},
                           {"POST_PROCESS", json::array({{{"LabelsPath", labels_path}}})}};
    auto postprocessor = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document));
    EXPECT_EQ(postprocessor->labelGet(5), "car");
    EXPECT_EQ(postprocessor->labelGet(6), "6");  // not a string
    // 17 occurs in the file only as a value. The lookup goes by key, so the id is returned as
    // text.
    EXPECT_EQ(postprocessor->labelGet(17), "17");
    EXPECT_EQ(postprocessor->labelGet(-1), "-1");

    const json unlabelled = json::object();
    auto plain = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(unlabelled));
    EXPECT_EQ(plain->labelGet(5), "5");
}

// Makes a selector the tests can create. Its forward is a stub, as only inputSelect is called on
// it.
class Selector : public KZ::PostprocessBasicSelectorIf {
public:
    KZ::json forward(KZ::BasicTensorVector&) override { return KZ::json(); }
};

KZ::BasicTensorVector namedOutputs(const std::vector<std::string>& names)
{
    KZ::BasicTensorVector outputs;
    for (const auto& name : names) {
        // The id is the number of tensors already in the list, so the ids run 0, 1, 2 in the order
        // of the names.
        outputs.emplace_back(static_cast<int32_t>(outputs.size()), name, KZ::BasicTensor::shape_t{1}, KZ_FLT);
    }
    return outputs;
}

// The list of names works as a filter and not as an order: asking for a, b on outputs b, x, a
// leaves b, a. Code that needs a fixed order has to look at m_name afterwards.
TEST(Postprocess, InputSelectKeepsKnownNamesInOutputOrder)
{
    Selector selector;
    KZ::BasicTensorVector outputs = namedOutputs({"b", "x", "a"});
    outputs.emplace(outputs.begin(), KZ::BasicTensor());  // empty tensors are skipped
    selector.inputSelect({"a", "b"}, outputs);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].m_name, "b");
    EXPECT_EQ(outputs[1].m_name, "a");

    KZ::BasicTensorVector missing = namedOutputs({"a", "x"});
    kztest::expectKZError([&] { selector.inputSelect({"a", "b"}, missing); }, KZ::ERR_EXECUTION_FAILED,
                          "input.size() == known_tensors.size()");
    // The vector is filtered in place before the count is checked, so it has already lost "x" when
    // the error is raised. A caller that catches the error no longer has its original outputs.
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].m_name, "a");
}

}  // namespace
