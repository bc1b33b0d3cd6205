// The model of the RKNN plug-in over the stand-in library, in process: output
// tensors per RKNN type, input conversion, refused tensors, the texts of the
// library's error codes, and the contexts a frame number selects.

#include <ostream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime_plugins/rknn/rknn_error_text.h"
#include "runtime_plugins/rknn/rknn_model.h"
#include "tests/rknn/rknn_test_support.h"

namespace {

using kzrknn::Completions;
using kzrknn::json;
using ::testing::HasSubstr;

// With j added, output 0 is 1, 3, 5, 203, 9, 11. The 200 is there to pass 127, where signed and
// unsigned bytes part.
const std::vector<uint8_t> six_bytes = {1, 2, 3, 200, 5, 6};

// Prepares and runs one frame of model on a model of one context.
Completions::Done runOnce(const json& model, KZ::BasicTensorVector inputs, int32_t frame = 0)
{
    // The model gets a single context, and prepare and run follow each other on this thread. What
    // the constructor or prepare throws goes on to the caller; a failure inside run arrives in the
    // error of the returned completion.
    Completions completions;
    const KZ::AsyncTaskPtr task = kzrknn::task(model, frame, std::move(inputs), completions);
    RKNN_Model loaded(task, 1);
    loaded.prepare(task);
    loaded.run(task);
    // run has delivered the completion by the time it returns, so there is no wait here.
    EXPECT_EQ(completions.count(), 1u);
    // Moved out because completions ends with this function; of() gives a reference into it.
    return std::move(completions.of(frame));
}

// One row of the type table: the type named in the model file, and the element type, size and
// values that the task's output must have.
struct OutputCase {
    std::string rknn_type;
    KZType element;
    uint64_t element_bytes;
    // The value element j arrives as, from the stand-in's value v (before storing).
    double (*arrives)(double v);
};

// Test names show the case, not the bytes (and addresses) of the struct.
void PrintTo(const OutputCase& value, std::ostream* os)
{
    *os << value.rknn_type;
}

double asIs(double v)
{
    return v;
}
// The same arithmetic as computedByte, kept as a double. It holds for v of zero or more, as fmod
// keeps the sign of its first operand; the test's inputs are unsigned bytes, so v is not negative.
double byteOf(double v)
{
    return std::fmod(std::nearbyint(v), 256.0);
}
double signedByteOf(double v)
{
    return byteOf(v) - 128.0;
}
// The lowest bit of the byte. For six_bytes each value is odd, so each element is expected to be
// 1.
double bitOf(double v)
{
    return std::fmod(byteOf(v), 2.0);
}

// T must be as wide as the tensor's elements, since j is scaled by sizeof(T). The copy avoids
// reading through a pointer that may not be aligned for T.
template <typename T>
double element(const KZ::BasicTensor& tensor, size_t j)
{
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(tensor.m_data) + j * sizeof(T), sizeof value);
    return static_cast<double>(value);
}

// The type comes from the tensor itself and not from the expected case, so a wrong output type is
// read as what it claims to be.
double elementAt(const KZ::BasicTensor& tensor, size_t j)
{
    switch (tensor.dataTypeGet()) {
    case KZ_FLT: return element<float>(tensor, j);
    case KZ_UINT8: return element<uint8_t>(tensor, j);
    case KZ_INT16: return element<int16_t>(tensor, j);
    case KZ_UINT16: return element<uint16_t>(tensor, j);
    case KZ_INT32: return element<int32_t>(tensor, j);
    case KZ_INT64: return element<int64_t>(tensor, j);
    // No expected value is near this number, so an element type without a case fails the
    // comparison.
    default: return -1e9;
    }
}

class OutputTypes : public ::testing::TestWithParam<OutputCase> {};

// Each type runs the same model and input; only the stored type and the way a value arrives
// differ. Element 3 is 200 + 3 = 203: it arrives as 203 for float32 and int8, as 75 for int16 and
// as 1 for bool.
TEST_P(OutputTypes, ArriveAsTheElementTypeWithTheStandInValues)
{
    kzrknn::scenarioSet();
    const OutputCase& c = GetParam();
    // The output has 1 * 2 * 3 = 6 elements, as many as the input, so each input byte is used
    // once.
    const json model = kzrknn::byteModel(6, {kzrknn::tensor({1, 2, 3}, c.rknn_type, {{"name", "scores"}})});
    const Completions::Done done = runOnce(model, kzrknn::oneInput(six_bytes));
    ASSERT_EQ(done.error, "");
    ASSERT_EQ(done.outputs.size(), 1u);
    const KZ::BasicTensor& output = done.outputs[0];
    EXPECT_EQ(output.m_name, "scores");
    EXPECT_EQ(output.m_id, 0);
    EXPECT_EQ(output.m_shape, (KZ::BasicTensor::shape_t{1, 2, 3}));
    EXPECT_EQ(output.dataTypeGet(), c.element);
    EXPECT_EQ(output.m_elem_size, c.element_bytes);
    for (size_t j = 0; j < 6; ++j) {
        EXPECT_EQ(elementAt(output, j), c.arrives(kzrknn::computed(kzrknn::valuesOf(six_bytes), 0, j))) << j;
    }
}

// Signed bytes arrive shifted into unsigned ones; float16 arrives as float32.
INSTANTIATE_TEST_SUITE_P(Rknn, OutputTypes,
                         ::testing::Values(OutputCase{"float32", KZ_FLT, 4, asIs}, OutputCase{"float16", KZ_FLT, 4, asIs},
                                           OutputCase{"int8", KZ_UINT8, 1, byteOf},
                                           OutputCase{"uint8", KZ_UINT8, 1, byteOf},
                                           OutputCase{"bool", KZ_UINT8, 1, bitOf},
                                           OutputCase{"int16", KZ_INT16, 2, signedByteOf},
                                           OutputCase{"uint16", KZ_UINT16, 2, byteOf},
                                           OutputCase{"int32", KZ_INT32, 4, signedByteOf},
                                           OutputCase{"int64", KZ_INT64, 8, signedByteOf}),
                         [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.rknn_type; });

// Adding 128 to both the bytes and the zero point keeps their difference, and with it the real
// value: -5 with zero point -5 becomes 123 with zero point 123, which still means 0.
TEST(RknnModel, SignedByteOutputGetsItsZeroPointShiftedAndItsValuesFlipped)
{
    kzrknn::scenarioSet();
    kzrknn::TempDir dir;
    // The zero point itself, zero, and both ends of the signed range, where a shift that overflows
    // would show.
    const int8_t raw[] = {-5, 0, 127, -128};
    dir.write("raw.bin", std::string(reinterpret_cast<const char*>(raw), sizeof raw));
    // The output replays the stored bytes, named relative to the model directory.
    ::setenv("KZ_STANDIN_RKNN_MODEL_DIR", dir.path().c_str(), 1);
    const json model = kzrknn::byteModel(
        6, {kzrknn::tensor({4}, "int8", {{"scale", 0.1}, {"zero_point", -5}, {"replay", "raw.bin"}})});
    const Completions::Done done = runOnce(model, kzrknn::oneInput(six_bytes));
    ::unsetenv("KZ_STANDIN_RKNN_MODEL_DIR");
    // The variable is unset before the first fatal assertion, which would return at once and leave
    // it to later tests.
    ASSERT_EQ(done.error, "");
    const KZ::BasicTensor& output = done.outputs.at(0);
    EXPECT_EQ(output.dataTypeGet(), KZ_UINT8);
    ASSERT_EQ(output.m_quant_params.m_scales.size(), 1u);
    // There is one scale for the whole tensor, and the axis is -1.
    EXPECT_EQ(output.m_quant_params.m_axis, -1);
    EXPECT_EQ(output.m_quant_params.m_scales[0].m_zero, 123);
    // The scale passes through a float, so the value to expect is 0.1 rounded to float and then
    // widened, which differs from the double 0.1.
    EXPECT_EQ(output.m_quant_params.m_scales[0].m_scale, double(0.1f));
    std::vector<uint8_t> expected;
    for (const int8_t value : raw) {
        // The sum is made as int, where -128 gives 0 and 127 gives 255; both fit the unsigned
        // byte.
        expected.push_back(static_cast<uint8_t>(int(value) + 128));
    }
    EXPECT_EQ(kzrknn::bytesOf(output), expected);
}

// An output without quantisation still carries one scale entry, so that (byte - 0) * 1 gives the
// byte back and a reader needs no special case.
TEST(RknnModel, UnquantisedOutputHasScaleOneAndZeroPointZero)
{
    kzrknn::scenarioSet();
    const Completions::Done done =
        runOnce(kzrknn::byteModel(6, {kzrknn::tensor({6}, "uint8")}), kzrknn::oneInput(six_bytes));
    ASSERT_EQ(done.error, "");
    ASSERT_EQ(done.outputs.at(0).m_quant_params.m_scales.size(), 1u);
    EXPECT_EQ(done.outputs[0].m_quant_params.m_scales[0].m_scale, 1.0);
    EXPECT_EQ(done.outputs[0].m_quant_params.m_scales[0].m_zero, 0);
}

// The expected scale and zero stand beside the JSON because the unquantised case has nothing in
// its JSON to take them from.
struct SignedByteCase {
    const char* name;
    json quantisation;  // the output's "scale" and "zero_point", if any
    double scale;       // what the model's value of a raw byte r is: (r - zero) * scale
    double zero;
};

void PrintTo(const SignedByteCase& value, std::ostream* os)
{
    *os << value.name;
}

class SignedByteOutputs : public ::testing::TestWithParam<SignedByteCase> {};

// Whether quantised or not, the flipped bytes read back through the tensor's
// own scale and zero point as the values the model produced.
TEST_P(SignedByteOutputs, DequantiseToTheModelsValues)
{
    kzrknn::scenarioSet();
    kzrknn::TempDir dir;
    // Both ends of the range and values around zero, one for each element of the model's output.
    const int8_t raw[] = {-128, -126, -1, 0, 5, 127};
    dir.write("raw.bin", std::string(reinterpret_cast<const char*>(raw), sizeof raw));
    ::setenv("KZ_STANDIN_RKNN_MODEL_DIR", dir.path().c_str(), 1);
    // A copy, since the parameter is const and the replay file has to be added.
    json extra = GetParam().quantisation;
    extra["replay"] = "raw.bin";
    const Completions::Done done = runOnce(kzrknn::byteModel(6, {kzrknn::tensor({6}, "int8", extra)}),
                                           kzrknn::oneInput(six_bytes));
    ::unsetenv("KZ_STANDIN_RKNN_MODEL_DIR");
    ASSERT_EQ(done.error, "");
    const KZ::BasicTensor& output = done.outputs.at(0);
    ASSERT_EQ(output.dataTypeGet(), KZ_UINT8);
    ASSERT_EQ(output.m_quant_params.m_scales.size(), 1u);
    const double scale = output.m_quant_params.m_scales[0].m_scale;
    const double zero = static_cast<double>(output.m_quant_params.m_scales[0].m_zero);
    const std::vector<uint8_t> bytes = kzrknn::bytesOf(output);
    // Fatal, because the loop indexes raw by the position in bytes.
    ASSERT_EQ(bytes.size(), sizeof raw);
    for (size_t j = 0; j < bytes.size(); ++j) {
        // In the Affine case raw 5 means (5 + 3) * 0.5 = 4. It arrives as 133 with zero point 125,
        // and (133 - 125) * 0.5 is 4 too. Unquantised, raw -128 arrives as 0, so the zero point
        // has to be 128 to give -128 back.
        const double expected = (static_cast<double>(raw[j]) - GetParam().zero) * GetParam().scale;
        EXPECT_DOUBLE_EQ((static_cast<double>(bytes[j]) - zero) * scale, expected) << j;
    }
}

// The first two cases differ only in whether the model file names the scale and zero point; the
// values must come out alike. These scales are exact as floats, so rounding does not blur the
// comparison.
INSTANTIATE_TEST_SUITE_P(
    Rknn, SignedByteOutputs,
    ::testing::Values(SignedByteCase{"Unquantised", json::object(), 1.0, 0.0},
                      SignedByteCase{"ScaleOneZeroZero", {{"scale", 1.0}, {"zero_point", 0}}, 1.0, 0.0},
                      SignedByteCase{"Affine", {{"scale", 0.5}, {"zero_point", -3}}, 0.5, -3.0}),
    [](const ::testing::TestParamInfo<SignedByteCase>& info) { return std::string(info.param.name); });

TEST(RknnModel, FloatInputIsQuantisedIntoAQuantisedByteInput)
{
    kzrknn::scenarioSet();
    const json model = {{"inputs", json::array({kzrknn::tensor({4}, "uint8", {{"scale", 0.5}, {"zero_point", 10}})})},
                        {"outputs", json::array({kzrknn::tensor({4}, "uint8")})}};
    // Two values inside the range and one beyond each end: 1.0 gives 12, 2.5 gives 15, -20 gives
    // -30 and is held at 0, 200 gives 410 and is held at 255.
    const std::vector<float> given = {1.0f, 2.5f, -20.0f, 200.0f};
    KZ::BasicTensorVector inputs;
    inputs.emplace_back(0, "input", KZ::BasicTensor::shape_t{4}, KZ_FLT);
    std::memcpy(inputs[0].m_data, given.data(), sizeof(float) * given.size());
    const Completions::Done done = runOnce(model, std::move(inputs));
    ASSERT_EQ(done.error, "");
    std::vector<double> quantised;
    for (const float value : given) {
        quantised.push_back(std::min(255.0, std::max(0.0, std::nearbyint(value / 0.5) + 10)));
    }
    std::vector<uint8_t> expected;
    for (size_t j = 0; j < 4; ++j) {
        // Adding j gives 12, 16, 2 and 258, and the last wraps to 2 in the unsigned byte.
        expected.push_back(kzrknn::computedByte(quantised, 0, j));
    }
    EXPECT_EQ(kzrknn::bytesOf(done.outputs.at(0)), expected);
}

// Loading accepts such a model; the refusal comes when prepare builds the output tensors.
TEST(RknnModel, UnsignedOutputOfThirtyTwoBitsOrAnUnknownTypeFailsTheFirstPrepare)
{
    for (const json& type : {json("uint32"), json(10)}) {
        kzrknn::scenarioSet();
        Completions completions;
        // The first output is a supported one, so the index 1 in the message must come from the
        // output at fault.
        const json model = {{"inputs", json::array({kzrknn::tensor({6}, "uint8")})},
                            {"outputs", {kzrknn::tensor({6}, "uint8"), {{"dims", {6}}, {"type", type}}}}};
        const KZ::AsyncTaskPtr task = kzrknn::task(model, 0, kzrknn::oneInput(six_bytes), completions);
        // Outside the try block, so that an error while loading fails the test and is not taken
        // for the expected one.
        RKNN_Model loaded(task, 1);
        try {
            loaded.prepare(task);
            ADD_FAILURE() << "prepared an output of type " << type;
        } catch (const std::exception& error) {
            // The message carries the number of the type: 7 for the type written as "uint32", and
            // 10 unchanged.
            const std::string number = type.is_string() ? "7" : type.dump();
            EXPECT_THAT(error.what(), HasSubstr("RKNN runtime error: buildOutputTensors(): unsupported RKNN tensor type " +
                                                number + " for output index 1"));
        }
    }
}

class RefusedInputTypes : public ::testing::TestWithParam<std::pair<KZType, std::string>> {};

// The shape fits the model, so the type alone is refused. The count of zero at the end shows that
// the check comes before the library is given inputs.
TEST_P(RefusedInputTypes, FailPrepareWithTheTypeNameBeforeInputsAreSet)
{
    kzrknn::scenarioSet();
    Completions completions;
    KZ::BasicTensorVector inputs;
    inputs.emplace_back(0, "input", KZ::BasicTensor::shape_t{6}, GetParam().first);
    const KZ::AsyncTaskPtr task = kzrknn::task(kzrknn::byteModel(6, {kzrknn::tensor({6}, "uint8")}), 0,
                                               std::move(inputs), completions);
    RKNN_Model loaded(task, 1);
    try {
        loaded.prepare(task);
        ADD_FAILURE() << "prepared a " << KZ::Type2String(GetParam().first) << " input";
    } catch (const std::exception& error) {
        EXPECT_THAT(error.what(),
                    HasSubstr("RKNN runtime error: buildInputTensors(): unsupported KZ tensor element type: " +
                              GetParam().second));
    }
    EXPECT_EQ(kzrknn::calls("rknn_inputs_set"), 0);
}

// The texts name the element types as a user writes them.
INSTANTIATE_TEST_SUITE_P(Rknn, RefusedInputTypes,
                         ::testing::Values(std::make_pair(KZ_DBL, std::string("KZ_DBL")),
                                           std::make_pair(KZ_INT16, std::string("KZ_INT16")),
                                           std::make_pair(KZ_UINT16, std::string("KZ_UINT16")),
                                           std::make_pair(KZ_UINT64, std::string("KZ_UINT64"))));

// The model has one context and the tasks share frame 0, so each one needs that same context. A
// refused task that kept it would block the good one at the end.
TEST(RknnModel, TasksWhoseInputsDoNotFitTheModelFailBeforeInputsAreSetAndLeaveTheContextFree)
{
    kzrknn::scenarioSet();
    const json model = kzrknn::byteModel(6, {kzrknn::tensor({6}, "uint8")});
    Completions completions;
    const KZ::AsyncTaskPtr good = kzrknn::task(model, 0, kzrknn::oneInput(six_bytes), completions);
    RKNN_Model loaded(good, 1);

    struct Case {
        KZ::BasicTensorVector inputs;
        std::string text;
    };
    std::vector<Case> cases;
    // Five elements for a model of six; the cases after it get the number of tensors wrong, one
    // too few and one too many.
    cases.push_back({kzrknn::oneInput({1, 2, 3, 4, 5}), "prepare(): input tensor 0 holds 5 elements"});
    cases.push_back({KZ::BasicTensorVector(), "prepare(): the task has 0 input tensors, the model takes 1"});
    KZ::BasicTensorVector two = kzrknn::oneInput(six_bytes);
    two.push_back(kzrknn::byteTensor(six_bytes));
    cases.push_back({std::move(two), "prepare(): the task has 2 input tensors, the model takes 1"});
    for (Case& c : cases) {
        const KZ::AsyncTaskPtr bad = kzrknn::task(model, 0, std::move(c.inputs), completions);
        try {
            loaded.prepare(bad);
            ADD_FAILURE() << "prepared: " << c.text;
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.text));
            // A task that does not fit is reported as an incorrect value, while failures of the
            // library read "Operation failed".
            EXPECT_THAT(error.what(), HasSubstr("Incorrect value"));
        }
    }
    EXPECT_EQ(kzrknn::calls("rknn_inputs_set"), 0);
    loaded.prepare(good);  // would wait for ever if a refused task had kept the context
    loaded.run(good);
    // The refused tasks share this object and frame number. of() returns the first match, so an
    // empty error also shows that they delivered no failing completion before the good one.
    EXPECT_EQ(completions.of(0).error, "");
}

// The known codes run from 0 down to -13. The neighbours on either side, -14 and 1, get the
// general text with their number, and INT_MIN checks that the sign and all digits are written.
TEST(RknnModel, ErrorCodesHaveTheirTexts)
{
    const std::vector<std::pair<int, std::string>> texts = {
        {0, "RKNN_SUCC: Execution succeeded."},
        {-1, "RKNN_ERR_FAIL: Execution failed."},
        {-2, "RKNN_ERR_TIMEOUT: Execution timed out."},
        {-3, "RKNN_ERR_DEVICE_UNAVAILABLE: Device is unavailable."},
        {-4, "RKNN_ERR_MALLOC_FAIL: Memory allocation failed."},
        {-5, "RKNN_ERR_PARAM_INVALID: Invalid parameter."},
        {-6, "RKNN_ERR_MODEL_INVALID: Invalid model."},
        {-7, "RKNN_ERR_CTX_INVALID: Invalid context."},
        {-8, "RKNN_ERR_INPUT_INVALID: Invalid input."},
        {-9, "RKNN_ERR_OUTPUT_INVALID: Invalid output."},
        {-10, "RKNN_ERR_DEVICE_UNMATCH: Device mismatch. Please update the RKNN SDK and NPU driver/firmware."},
        {-11, "RKNN_ERR_INCOMPATILE_PRE_COMPILE_MODEL: The RKNN model uses pre-compiled mode but is incompatible "
              "with the current driver."},
        {-12, "RKNN_ERR_INCOMPATILE_OPTIMIZATION_LEVEL_VERSION: The RKNN model's optimization level is "
              "incompatible with the current driver."},
        {-13, "RKNN_ERR_TARGET_PLATFORM_UNMATCH: The RKNN model's target platform is incompatible with the "
              "current platform."},
        {-14, "Unknown error code: -14"},
        {1, "Unknown error code: 1"},
        {INT_MIN, "Unknown error code: -2147483648"},
    };
    for (const auto& [code, text] : texts) {
        EXPECT_EQ(KZ::rknn_error_to_str(code), text) << code;
    }
}

struct LibraryFailure {
    const char* function;
    int code;
    std::string text;
};

// Loading fails at three stages: the first context, its duplicates, and the query of inputs and
// outputs. Each must leave as many live contexts as before.
TEST(RknnModel, LoadFailuresNameTheCallAndTheCodeAndLeaveNoContext)
{
    const std::vector<LibraryFailure> failures = {
        {"rknn_init", -6,
         "RKNN runtime error: RKNN_Model(): rknn_init() failed for model: /models/m.rknn: RKNN_ERR_MODEL_INVALID: "
         "Invalid model."},
        {"rknn_dup_context", -7,
         "RKNN runtime error: RKNN_Model(): rknn_dup_context() failed for model: /models/m.rknn: "
         "RKNN_ERR_CTX_INVALID: Invalid context."},
        {"rknn_query", -5,
         "RKNN runtime error: queryInputOutputAttrs(): rknn_query(RKNN_QUERY_IN_OUT_NUM) failed: "
         "RKNN_ERR_PARAM_INVALID: Invalid parameter."},
    };
    for (const LibraryFailure& failure : failures) {
        kzrknn::scenarioSet();
        const int64_t contexts_before = kz_standin_rknn_live_contexts();
        json model = kzrknn::byteModel(6, {kzrknn::tensor({6}, "uint8")});
        model["fail"] = {{failure.function, failure.code}};
        Completions completions;
        const KZ::AsyncTaskPtr task = kzrknn::task(model, 0, kzrknn::oneInput(six_bytes), completions);
        try {
            // Three contexts, because a model of one context needs no duplicate and the
            // rknn_dup_context failure would not occur.
            RKNN_Model loaded(task, 3);
            ADD_FAILURE() << "loaded despite " << failure.function;
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), HasSubstr(failure.text));
            EXPECT_THAT(error.what(), HasSubstr("Operation failed"));
        }
        // A constructor that throws does not get its own destructor run, so contexts opened before
        // the failing call must be released in another way, such as by members already built.
        EXPECT_EQ(kz_standin_rknn_live_contexts(), contexts_before) << failure.function;
    }
}

// The two steps report differently: a failure in run goes to the task's completion, while one in
// prepare is thrown to the caller.
TEST(RknnModel, InferenceFailuresReachTheCompletionAndTheModelStaysUsable)
{
    kzrknn::scenarioSet();
    json model = kzrknn::byteModel(6, {kzrknn::tensor({6}, "uint8")});
    model["fail"] = {{"rknn_outputs_get", -9}};
    Completions completions;
    const KZ::AsyncTaskPtr task = kzrknn::task(model, 0, kzrknn::oneInput(six_bytes), completions);
    RKNN_Model loaded(task, 1);
    // The second round shows that the failed run gave the context back; otherwise this prepare
    // would wait for ever on the only one.
    for (int round = 0; round < 2; ++round) {
        loaded.prepare(task);
        loaded.run(task);
    }
    // The inference itself ran both times, since the failure comes when the outputs are fetched.
    EXPECT_EQ(kzrknn::calls("rknn_run"), 2);
    EXPECT_THAT(completions.of(0).error,
                HasSubstr("RKNN runtime error: run(): rknn_outputs_get() failed: RKNN_ERR_OUTPUT_INVALID: Invalid output."));
    EXPECT_TRUE(completions.of(0).outputs.empty());

    json refusing = kzrknn::byteModel(6, {kzrknn::tensor({6}, "uint8")});
    refusing["fail"] = {{"rknn_inputs_set", -8}};
    const KZ::AsyncTaskPtr refused = kzrknn::task(refusing, 0, kzrknn::oneInput(six_bytes), completions);
    RKNN_Model refusing_model(refused, 1);
    try {
        refusing_model.prepare(refused);
        ADD_FAILURE() << "inputs were set";
    } catch (const std::exception& error) {
        EXPECT_THAT(error.what(),
                    HasSubstr("RKNN runtime error: prepare(): rknn_inputs_set() failed: RKNN_ERR_INPUT_INVALID: Invalid input."));
    }
}

// In C++ the remainder takes the sign of the dividend, so -1 % 3 is -1, no valid index; it has to
// come out as 2. INT_MIN leaves -2 and so selects 1, and INT_MAX leaves 1.
TEST(RknnModel, FrameNumbersSelectContextsWithANonNegativeRemainder)
{
    kzrknn::scenarioSet();
    Completions completions;
    const json model = kzrknn::byteModel(6, {kzrknn::tensor({6}, "uint8")});
    const KZ::AsyncTaskPtr first = kzrknn::task(model, 0, kzrknn::oneInput(six_bytes), completions);
    const RKNN_Model loaded(first, 3);
    const std::vector<std::pair<int32_t, size_t>> frames = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 2},
                                                            {-3, 0}, {-4, 2}, {INT_MIN, 1}, {INT_MAX, 1}};
    for (const auto& [frame, context] : frames) {
        // The one task is reused with a new number; contextIndex reads the number and starts no
        // inference.
        first->task_info.m_frame = frame;
        EXPECT_EQ(loaded.contextIndex(*first), context) << frame;
    }
}

// A context is taken by prepare and given back by run. Frames 0 to 2 take all three, and frame 3
// falls to context 0 again, so it has to wait until frame 0 has run.
TEST(RknnModel, ThreeContextsRotateOverTheCoresAndTheFourthFrameWaitsForTheFirst)
{
    kzrknn::scenarioSet();
    Completions completions;
    const json model = kzrknn::byteModel(6, {kzrknn::tensor({6}, "uint8")});
    std::vector<KZ::AsyncTaskPtr> tasks;
    for (int32_t frame = 0; frame < 4; ++frame) {
        tasks.push_back(kzrknn::task(model, frame, kzrknn::oneInput(six_bytes), completions));
    }
    RKNN_Model loaded(tasks[0], 3);
    for (int frame = 0; frame < 3; ++frame) {
        loaded.prepare(tasks[size_t(frame)]);
    }
    std::atomic<bool> fourth_prepared{false};
    // On a thread of its own, because this prepare blocks until the test thread runs frame 0.
    std::thread fourth([&] {
        loaded.prepare(tasks[3]);
        fourth_prepared = true;
    });
    // Long enough for a prepare that does not wait to be noticed; the count of 3 shows that the
    // fourth frame's inputs have not reached the library.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fourth_prepared.load());
    EXPECT_EQ(kzrknn::calls("rknn_inputs_set"), 3);
    loaded.run(tasks[0]);
    // Frame 3 must be prepared before the loop below runs it.
    fourth.join();
    for (int frame = 1; frame < 4; ++frame) {
        loaded.run(tasks[size_t(frame)]);
    }
    std::vector<int> masks;
    for (int64_t n = 0; n < 4; ++n) {
        // The core mask in force at the n-th setting of inputs, counted from 0.
        masks.push_back(kz_standin_rknn_inputs_set_core_mask(n));
    }
    // One bit for each core: contexts 0, 1 and 2 have masks 1, 2 and 4, and the fourth frame is
    // back on context 0 with mask 1.
    EXPECT_EQ(masks, (std::vector<int>{1, 2, 4, 1}));
    ASSERT_TRUE(completions.waitFor(4));
    for (int32_t frame = 0; frame < 4; ++frame) {
        EXPECT_EQ(completions.of(frame).error, "") << frame;
    }
}

// The frame number is -1, so this also covers a negative number with one context, where the
// remainder must be 0.
TEST(RknnModel, OneContextSetsNoCoreMask)
{
    kzrknn::scenarioSet();
    const Completions::Done done =
        runOnce(kzrknn::byteModel(6, {kzrknn::tensor({6}, "uint8")}), kzrknn::oneInput(six_bytes), -1);
    EXPECT_EQ(done.error, "");
    EXPECT_EQ(kzrknn::calls("rknn_set_core_mask"), 0);
    EXPECT_EQ(kz_standin_rknn_inputs_set_core_mask(0), 0);
}

}  // namespace
