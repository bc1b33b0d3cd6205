// The parameter table against the documented list: names in declaration order,
// sections, types, flags, fallbacks and the defaults that reads yield.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_exception.h"
#include "Utilities/kz_model_parameters.h"

namespace {

// One table entry flattened to text and flags, so that entries generated from the macro and
// entries written by hand can be compared as plain values. Both tableRows and documentedRows fill
// it by position, so changing the order of the fields means changing both.
struct Row {
    std::string name;
    std::string section;
    // Holds the type token as the table spells it, such as uint64_vec or int_vec3, not the C++
    // type behind it. NumbersKeepTheKindOfTheirType chooses its checks by this text.
    std::string type;
    bool mandatory;
    bool overridable;
    std::string fallback;  // "None" when there is none
};

// EXPECT_EQ on two rows uses this operator. A field added to Row has to be added here too, or rows
// that differ only in that field would compare equal and the table test would still pass.
bool operator==(const Row& a, const Row& b)
{
    return a.name == b.name && a.section == b.section && a.type == b.type && a.mandatory == b.mandatory &&
           a.overridable == b.overridable && a.fallback == b.fallback;
}

// GoogleTest finds this operator in the namespace of Row and uses it in failure messages; without
// it a row would be shown as raw bytes. The documented row of DeviceType prints as DeviceType
// [DEVICE] string S -> None.
std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << row.name << " [" << row.section << "] " << row.type << (row.mandatory ? " M" : "")
               << (row.overridable ? " S" : "") << " -> " << row.fallback;
}

// Expands the table macro once with a row-building macro, so each entry turns into one push_back
// statement. The vector therefore keeps declaration order, which the row-by-row test and the two
// subset tests rely on.
std::vector<Row> tableRows()
{
    std::vector<Row> rows;
// The # operator turns the name, type and fallback tokens into text without expanding them, while
// the section and the flags go through the KZ_PARAM_ helpers to become values. The default comes
// last and is caught by the ellipsis, since a default containing commas arrives as several macro
// arguments. It is dropped here and checked through tableDefaults.
#define KZ_TEST_ROW(name, section, type, mandatory, overridable, fallback, ...)                                    \
    rows.push_back(Row{#name, KZ_PARAM_SECTION(section), #type, KZ_PARAM_MANDATORY(mandatory),                     \
                       KZ_PARAM_OVERRIDABLE(overridable), #fallback});
    KZ_MODEL_PARAMETERS_TABLE(KZ_TEST_ROW)
#undef KZ_TEST_ROW
    return rows;
}

// M and S are both true, so position decides the meaning: the fourth value of a row is the
// mandatory flag and the fifth the overridable one. CloudModelName has M, S and sets both;
// ConfigVersion has M, _ and is mandatory only.
constexpr bool M = true;   // mandatory
constexpr bool S = true;   // runtime-overridable
constexpr bool _ = false;  // flag not set

// The documented table, written out independently of the code's table.
const std::vector<Row>& documentedRows()
{
    // Built on the first call and kept for the whole run, so a reference to it can be returned.
    // The order has to follow the declarations exactly because the comparison goes by index. A new
    // parameter needs its row at the matching place here, and the expected counts below change
    // with it.
    static const std::vector<Row> rows = {
        {"ConfigVersion", "", "int", M, _, "None"},
        {"Checksum", "", "string", M, _, "None"},
        {"CloudURL", "", "string", _, S, "None"},
        {"CloudModelName", "", "string", M, S, "None"},
        {"CloudToken", "", "string", _, S, "None"},
        {"MeasureTime", "", "bool", _, S, "None"},
        {"DeviceType", "DEVICE", "string", _, S, "None"},
        {"RuntimeAgent", "DEVICE", "string", _, S, "None"},
        {"SupportedDeviceTypes", "DEVICE", "string", _, _, "None"},
        {"DeviceMask", "DEVICE", "uint64", _, S, "None"},
        {"DeviceTimeout_ms", "DEVICE", "double", _, S, "None"},
        {"EagerBatchSize", "DEVICE", "uint64", _, S, "None"},
        {"FrameQueueDepth", "DEVICE", "uint64", _, S, "None"},
        {"ExtraDeviceParams", "DEVICE", "json", _, S, "None"},
        {"ThreadPackSize", "DEVICE", "uint64", _, S, "None"},
        {"SimulateAbort", "DEVICE", "bool", _, S, "None"},
        {"SimulateFail", "DEVICE", "int", _, S, "None"},
        {"SimulateParams", "DEVICE", "bool", _, S, "None"},
        {"SimulateTime_ms", "DEVICE", "double", _, S, "None"},
        {"SimulatePreprocessor", "DEVICE", "bool", _, S, "None"},
        {"InputN", "PRE_PROCESS", "int", _, S, "ModelInputN"},
        {"InputH", "PRE_PROCESS", "int", _, S, "ModelInputH"},
        {"InputW", "PRE_PROCESS", "int", _, S, "ModelInputW"},
        {"InputC", "PRE_PROCESS", "int", _, S, "ModelInputC"},
        {"InputShape", "PRE_PROCESS", "uint64_vec", _, S, "None"},
        {"InputQuantEn", "PRE_PROCESS", "bool", _, _, "ModelQuantEn"},
        {"InputType", "PRE_PROCESS", "string", _, _, "None"},
        {"InputFmt", "PRE_PROCESS", "string", _, _, "ModelFmt"},
        {"InputTensorLayout", "PRE_PROCESS", "string", _, _, "InputFmt"},
        {"InputImgFmt", "PRE_PROCESS", "string", _, S, "None"},
        {"InputImgRawDataType", "PRE_PROCESS", "string", _, S, "None"},
        {"InputRawDataType", "PRE_PROCESS", "string", _, S, "InputImgRawDataType"},
        {"InputImgRotation", "PRE_PROCESS", "int", _, S, "None"},
        {"InputColorSpace", "PRE_PROCESS", "string", _, S, "None"},
        {"InputResizeMethod", "PRE_PROCESS", "string", _, _, "None"},
        {"InputPadMethod", "PRE_PROCESS", "string", _, _, "None"},
        {"InputCropPercentage", "PRE_PROCESS", "double", _, _, "None"},
        {"ImageBackend", "PRE_PROCESS", "string", _, _, "None"},
        {"InputImgNormEn", "PRE_PROCESS", "bool", _, _, "None"},
        {"InputImgNormCoeff", "PRE_PROCESS", "double", _, _, "None"},
        {"InputImgMean", "PRE_PROCESS", "float_vec", _, _, "None"},
        {"InputImgStd", "PRE_PROCESS", "float_vec", _, _, "None"},
        {"InputImgQuantOffset", "PRE_PROCESS", "float", _, _, "None"},
        {"InputImgQuantScale", "PRE_PROCESS", "float", _, _, "None"},
        {"InputImgSliceType", "PRE_PROCESS", "string", _, _, "None"},
        {"InputQuantOffset", "PRE_PROCESS", "float", _, _, "InputImgQuantOffset"},
        {"InputQuantScale", "PRE_PROCESS", "float", _, _, "InputImgQuantScale"},
        {"InputFrameSize", "PRE_PROCESS", "int", _, _, "None"},
        {"InputFrameHopStepSize", "PRE_PROCESS", "int", _, _, "None"},
        {"InputSamplingRate", "PRE_PROCESS", "double", _, _, "None"},
        {"InputWaveformSize", "PRE_PROCESS", "int", _, _, "None"},
        {"InputMelFrequencyRange", "PRE_PROCESS", "double_vec", _, _, "None"},
        {"InputNormEn", "PRE_PROCESS", "bool", _, _, "InputImgNormEn"},
        {"InputNormCoeff", "PRE_PROCESS", "double", _, _, "InputImgNormCoeff"},
        {"InputNormMean", "PRE_PROCESS", "float_vec", _, _, "InputImgMean"},
        {"InputNormStd", "PRE_PROCESS", "float_vec", _, _, "InputImgStd"},
        {"InputScaleEn", "PRE_PROCESS", "bool", _, _, "InputNormEn"},
        {"InputScaleCoeff", "PRE_PROCESS", "double", _, _, "InputNormCoeff"},
        {"ModelPath", "MODEL_PARAMETERS", "string", M, _, "None"},
        {"ModelInputN", "MODEL_PARAMETERS", "int", _, _, "None"},
        {"ModelInputH", "MODEL_PARAMETERS", "int", _, _, "None"},
        {"ModelInputW", "MODEL_PARAMETERS", "int", _, _, "None"},
        {"ModelInputC", "MODEL_PARAMETERS", "int", _, _, "None"},
        {"ModelQuantEn", "MODEL_PARAMETERS", "bool", _, _, "None"},
        {"ModelFmt", "MODEL_PARAMETERS", "string", _, _, "None"},
        {"ModelSchedulerThreshold", "MODEL_PARAMETERS", "double", _, _, "None"},
        {"CalibrationFilePath", "MODEL_PARAMETERS", "string", _, _, "None"},
        {"UseFloat16", "MODEL_PARAMETERS", "bool", _, _, "None"},
        {"CompilerOptions", "MODEL_PARAMETERS", "json", _, S, "None"},
        {"LLMContextSize", "MODEL_PARAMETERS", "int", _, S, "None"},
        {"LLMMaxNewTokens", "MODEL_PARAMETERS", "int", _, S, "None"},
        {"LLMTemperature", "MODEL_PARAMETERS", "float", _, S, "None"},
        {"LLMTopK", "MODEL_PARAMETERS", "int", _, S, "None"},
        {"LLMTopP", "MODEL_PARAMETERS", "float", _, S, "None"},
        {"LLMMinP", "MODEL_PARAMETERS", "float", _, S, "None"},
        {"OutputPostprocessType", "POST_PROCESS", "string", _, S, "None"},
        {"InferenceResultsType", "POST_PROCESS", "string", _, S, "None"},
        {"OutputConfThreshold", "POST_PROCESS", "double", _, S, "None"},
        {"OutputNMSThreshold", "POST_PROCESS", "double", _, S, "None"},
        {"OutputTopK", "POST_PROCESS", "uint64", _, S, "None"},
        {"MaxDetections", "POST_PROCESS", "int", _, S, "None"},
        {"MaxDetectionsPerClass", "POST_PROCESS", "int", _, S, "None"},
        {"MaxClassesPerDetection", "POST_PROCESS", "int", _, S, "None"},
        {"UseRegularNMS", "POST_PROCESS", "bool", _, S, "None"},
        {"SigmoidOnCLS", "POST_PROCESS", "bool", _, S, "None"},
        {"PythonFile", "POST_PROCESS", "string", _, S, "None"},
        {"PostProcessorInputs", "POST_PROCESS", "int_vec", _, _, "None"},
        {"OutputNumClasses", "POST_PROCESS", "int", _, _, "None"},
        {"OutputNumLandmarks", "POST_PROCESS", "uint64", _, _, "None"},
        {"OutputSoftmaxEn", "POST_PROCESS", "bool", _, _, "None"},
        {"OutputClassIDAdjustment", "POST_PROCESS", "int", _, _, "None"},
        {"OutputYoloAnchors", "POST_PROCESS", "int_vec3", _, _, "None"},
        {"OutputYoloStrides", "POST_PROCESS", "int_vec", _, _, "None"},
        {"OutputYoloRegMax", "POST_PROCESS", "int", _, _, "None"},
        {"OutputYoloBoxScales", "POST_PROCESS", "float_vec", _, _, "None"},
        {"OutputShapePerLandmark", "POST_PROCESS", "int", _, _, "None"},
        {"OutputTensorLayout", "POST_PROCESS", "string", _, _, "None"},
        {"YScale", "POST_PROCESS", "double", _, _, "None"},
        {"XScale", "POST_PROCESS", "double", _, _, "None"},
        {"HScale", "POST_PROCESS", "double", _, _, "None"},
        {"WScale", "POST_PROCESS", "double", _, _, "None"},
        {"NMSRadius", "POST_PROCESS", "double", _, _, "None"},
        {"Stride", "POST_PROCESS", "int", _, _, "None"},
        {"PoseThreshold", "POST_PROCESS", "double", _, S, "None"},
        {"LabelsPath", "POST_PROCESS", "string", _, _, "None"},
        {"LandmarkLabels", "POST_PROCESS", "string_vec", _, _, "None"},
        {"Connections", "POST_PROCESS", "int_vec_map", _, _, "None"},
    };
    return rows;
}

TEST(ParameterTable, MatchesTheDocumentedTableRowByRow)
{
    const auto rows = tableRows();
    const auto& expected = documentedRows();
    // Both sizes are asserted, not just expected, because the loop bounds i by rows.size() and
    // indexes expected with it as well. A shorter documented list would otherwise be read past its
    // end. The number is the sum of the sections: 6 + 14 + 38 + 17 + 32 = 107.
    ASSERT_EQ(rows.size(), 107u);
    ASSERT_EQ(expected.size(), 107u);
    for (size_t i = 0; i < rows.size(); ++i) {
        // An entry moved within the table shifts its neighbours, so one move can report several
        // indexes. The lowest one reported is where the two lists first part.
        EXPECT_EQ(rows[i], expected[i]) << "declaration index " << i;
    }
}

TEST(ParameterTable, SectionCounts)
{
    std::map<std::string, int> counts;
    for (const auto& row : tableRows()) {
        // operator[] starts a new section at 0, so no section has to be listed in advance. An
        // unexpected one gets its own entry, which makes the map comparison fail.
        ++counts[row.section];
    }
    const std::map<std::string, int> expected = {
        {"", 6}, {"DEVICE", 14}, {"PRE_PROCESS", 38}, {"MODEL_PARAMETERS", 17}, {"POST_PROCESS", 32}};
    EXPECT_EQ(counts, expected);
}

// These four raise an error when absent instead of yielding a default, which
// MandatoryParametersNeverUseTheirDefault checks for each. Changing the set also changes the 103
// optional parameters counted in DefaultsAsReadAndStored.
TEST(ParameterTable, MandatoryParameters)
{
    std::vector<std::string> mandatory;
    for (const auto& row : tableRows()) {
        if (row.mandatory) {
            mandatory.push_back(row.name);
        }
    }
    // The extra parentheses keep the commas of the braced list from being read as separate
    // arguments of EXPECT_EQ.
    EXPECT_EQ(mandatory, (std::vector<std::string>{"ConfigVersion", "Checksum", "CloudModelName", "ModelPath"}));
}

// Filters the declaration order by the overridable flag, so the test fails when a flag changes and
// also when two overridable entries swap places.
TEST(ParameterTable, RuntimeOverridableSubsetInItsFixedOrder)
{
    std::vector<std::string> subset;
    for (const auto& row : tableRows()) {
        if (row.overridable) {
            subset.push_back(row.name);
        }
    }
    const std::vector<std::string> expected = {
        "CloudURL", "CloudModelName", "CloudToken", "MeasureTime",
        // DEVICE
        "DeviceType", "RuntimeAgent", "DeviceMask", "DeviceTimeout_ms", "EagerBatchSize", "FrameQueueDepth",
        "ExtraDeviceParams", "ThreadPackSize", "SimulateAbort", "SimulateFail", "SimulateParams", "SimulateTime_ms",
        "SimulatePreprocessor",
        // PRE_PROCESS
        "InputN", "InputH", "InputW", "InputC", "InputShape", "InputImgFmt", "InputImgRawDataType",
        "InputRawDataType", "InputImgRotation", "InputColorSpace",
        // MODEL_PARAMETERS
        "CompilerOptions", "LLMContextSize", "LLMMaxNewTokens", "LLMTemperature", "LLMTopK", "LLMTopP", "LLMMinP",
        // POST_PROCESS
        "OutputPostprocessType", "InferenceResultsType", "OutputConfThreshold", "OutputNMSThreshold", "OutputTopK",
        "MaxDetections", "MaxDetectionsPerClass", "MaxClassesPerDetection", "UseRegularNMS", "SigmoidOnCLS",
        "PythonFile", "PoseThreshold"};
    // By section this is 4 + 13 + 10 + 7 + 12 = 46. The size is only expected, so on a mismatch
    // the full comparison below still runs and shows which names differ.
    EXPECT_EQ(subset.size(), 46u);
    EXPECT_EQ(subset, expected);
}

// The table's default column, as JSON.
std::map<std::string, nlohmann::json> tableDefaults()
{
    std::map<std::string, nlohmann::json> defaults;
// The lambda's declared return type converts the default to the parameter's own type before it
// becomes JSON. That matters for braced defaults, which have no type of their own, and for float
// ones, which are narrowed first and then widened to double. __VA_ARGS__ puts back the commas that
// split a default into several arguments.
#define KZ_TEST_DEFAULT(name, section, type, mandatory, overridable, fallback, ...) \
    defaults[#name] = nlohmann::json([]() -> KZ_PARAM_TYPE(type) { return __VA_ARGS__; }());
    // Mandatory parameters are included as well, unlike in defaultsRead, because the defaults are
    // taken from the table and not read from a document.
    KZ_MODEL_PARAMETERS_TABLE(KZ_TEST_DEFAULT)
#undef KZ_TEST_DEFAULT
    return defaults;
}

TEST(ParameterTable, FallbacksStayInsideTheTableAndEndInTheSameDefault)
{
    // Every fallback names a declared parameter of the same type and default,
    // so an absent chain reads the default of the parameter asked for.
    std::map<std::string, Row> by_name;
    for (const auto& row : tableRows()) {
        by_name[row.name] = row;
    }
    const auto defaults = tableDefaults();
    int with_fallback = 0;
    for (const auto& row : tableRows()) {
        if (row.fallback == "None") {
            continue;
        }
        ++with_fallback;
        // Has to stop the test here: by_name[...] below would insert an empty row for an unknown
        // name, and defaults.at would throw.
        ASSERT_EQ(by_name.count(row.fallback), 1u) << row.name;
        EXPECT_EQ(by_name[row.fallback].type, row.type) << row.name;
        // Checking single links is enough for whole chains. InputScaleEn falls back to InputNormEn
        // and that to InputImgNormEn, each with its own comparison, so all three share one
        // default.
        EXPECT_EQ(defaults.at(row.fallback), defaults.at(row.name)) << row.name;
    }
    // Counting the links makes a lost fallback visible, since a row reset to None would simply be
    // skipped by the loop. The 16 belong to PRE_PROCESS parameters, and six of them lead to
    // MODEL_PARAMETERS.
    EXPECT_EQ(with_fallback, 16);
}

// Reads every optional parameter from a document without any of them.
nlohmann::json defaultsRead(const KZ::ModelParamsReadAccess& params)
{
    nlohmann::json read = nlohmann::json::object();
// Pasting name with _get calls the typed getter of each parameter, so its C++ return type decides
// the JSON kind stored. Mandatory ones are skipped because their getters raise when the parameter
// is absent. The call is still compiled for them, so they need a getter too.
#define KZ_TEST_READ_DEFAULT(name, section, type, mandatory, overridable, fallback, ...) \
    if (!KZ_PARAM_MANDATORY(mandatory)) {                                                 \
        read[#name] = nlohmann::json(params.name##_get(0));                               \
    }
    KZ_MODEL_PARAMETERS_TABLE(KZ_TEST_READ_DEFAULT)
#undef KZ_TEST_READ_DEFAULT
    return read;
}

// Unlike tableDefaults, this goes through the getters and so covers fallbacks as well: with
// nothing stored, each chain has to end in the value listed here. The float defaults show their
// rounding, 0.8 as 0.800000011920929, while double ones such as 0.3 stay short. DeviceMask is 2^64
// - 1 and parses as an unsigned number, which keeps all its digits.
TEST(ParameterTable, DefaultsAsReadAndStored)
{
    // Floats are widened to double exactly as they are stored and printed.
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "CloudURL": "", "CloudToken": "", "MeasureTime": false,
        "DeviceType": "CPU", "RuntimeAgent": "Q3V", "SupportedDeviceTypes": "",
        "DeviceMask": 18446744073709551615, "DeviceTimeout_ms": -1.0, "EagerBatchSize": 8,
        "FrameQueueDepth": 8, "ExtraDeviceParams": {}, "ThreadPackSize": 2, "SimulateAbort": false,
        "SimulateFail": 0, "SimulateParams": false, "SimulateTime_ms": 0.0, "SimulatePreprocessor": false,
        "InputN": 0, "InputH": 0, "InputW": 0, "InputC": 0, "InputShape": [], "InputQuantEn": false,
        "InputType": "Image", "InputFmt": "auto", "InputTensorLayout": "auto", "InputImgFmt": "JPEG",
        "InputImgRawDataType": "KZ_UINT8", "InputRawDataType": "KZ_UINT8", "InputImgRotation": 0,
        "InputColorSpace": "RGB", "InputResizeMethod": "bilinear", "InputPadMethod": "letterbox",
        "InputCropPercentage": 1.0, "ImageBackend": "auto", "InputImgNormEn": false,
        "InputImgNormCoeff": 0.00392156862745098, "InputImgMean": [], "InputImgStd": [],
        "InputImgQuantOffset": 0.0, "InputImgQuantScale": 1.0, "InputImgSliceType": "None",
        "InputQuantOffset": 0.0, "InputQuantScale": 1.0, "InputFrameSize": 400, "InputFrameHopStepSize": 160,
        "InputSamplingRate": 16000.0, "InputWaveformSize": 15600, "InputMelFrequencyRange": [],
        "InputNormEn": false, "InputNormCoeff": 0.00392156862745098, "InputNormMean": [], "InputNormStd": [],
        "InputScaleEn": false, "InputScaleCoeff": 0.00392156862745098,
        "ModelInputN": 0, "ModelInputH": 0, "ModelInputW": 0, "ModelInputC": 0, "ModelQuantEn": false,
        "ModelFmt": "auto", "ModelSchedulerThreshold": 0.0, "CalibrationFilePath": "", "UseFloat16": false,
        "CompilerOptions": {}, "LLMContextSize": 4096, "LLMMaxNewTokens": 100,
        "LLMTemperature": 0.800000011920929, "LLMTopK": 40, "LLMTopP": 0.949999988079071,
        "LLMMinP": 0.05000000074505806,
        "OutputPostprocessType": "None", "InferenceResultsType": "", "OutputConfThreshold": 0.3,
        "OutputNMSThreshold": 0.6, "OutputTopK": 0, "MaxDetections": 100, "MaxDetectionsPerClass": 100,
        "MaxClassesPerDetection": 1, "UseRegularNMS": true, "SigmoidOnCLS": false, "PythonFile": "",
        "PostProcessorInputs": [], "OutputNumClasses": 20, "OutputNumLandmarks": 17, "OutputSoftmaxEn": false,
        "OutputClassIDAdjustment": 0, "OutputYoloAnchors": [], "OutputYoloStrides": [8, 16, 32],
        "OutputYoloRegMax": 16, "OutputYoloBoxScales": [], "OutputShapePerLandmark": 3,
        "OutputTensorLayout": "NHWC", "YScale": 1.0, "XScale": 1.0, "HScale": 1.0, "WScale": 1.0,
        "NMSRadius": 10.0, "Stride": 16, "PoseThreshold": 0.8, "LabelsPath": "", "LandmarkLabels": [],
        "Connections": {}
    })");

    // Sections absent, and sections holding one empty element, read alike.
    for (const char* text :
         {"{}", R"({"DEVICE": [{}], "PRE_PROCESS": [{}], "MODEL_PARAMETERS": [{}], "POST_PROCESS": [{}]})"}) {
        const KZ::ModelParams<KZ::ModelParamsWriteAccess> params(text);
        const nlohmann::json read = defaultsRead(params);
        // All 107 entries less the 4 mandatory ones.
        EXPECT_EQ(read.size(), 103u);
        for (const auto& [name, value] : expected.items()) {
            // read is const, and indexing a const JSON object with a missing key is undefined, so
            // presence has to be settled before the value is compared.
            ASSERT_TRUE(read.contains(name)) << name;
            // The printed form shows float widening exactly.
            EXPECT_EQ(read[name].dump(), value.dump()) << name << " in " << text;
        }
        // The loop walks the expected names only, so this comparison is the one that catches extra
        // names. It can't replace the loop, because the JSON library compares numbers by value and
        // holds 0 equal to 0.0, while their printed forms differ.
        EXPECT_EQ(read, expected);
    }
}

// Checks how each numeric default is represented in JSON, since a wrong getter type can still give
// an equal value. Types not named below, such as strings and vectors, pass unchecked.
TEST(ParameterTable, NumbersKeepTheKindOfTheirType)
{
    const KZ::ModelParams<KZ::ModelParamsWriteAccess> params("{}");
    const nlohmann::json read = defaultsRead(params);
    for (const auto& row : tableRows()) {
        if (row.mandatory) {
            continue;
        }
        const nlohmann::json& value = read.at(row.name);
        if (row.type == "int") {
            // is_number_integer is also true for unsigned numbers, so a signed value needs the
            // second test.
            EXPECT_TRUE(value.is_number_integer() && !value.is_number_unsigned()) << row.name;
        } else if (row.type == "uint64") {
            EXPECT_TRUE(value.is_number_unsigned()) << row.name;
        } else if (row.type == "float" || row.type == "double") {
            EXPECT_TRUE(value.is_number_float()) << row.name;
        }
    }
}

TEST(ParameterTable, MandatoryParametersNeverUseTheirDefault)
{
    const KZ::ModelParams<KZ::ModelParamsWriteAccess> params("{}");
    // Each read is paired with the message it has to raise. The top-level parameters are named
    // alone, while ModelPath is named with its section and element index. The lambdas capture
    // params by reference, so params has to outlive the loop that calls them.
    const std::vector<std::pair<std::function<void()>, std::string>> reads = {
        {[&] { params.ConfigVersion_get(0); }, "Incorrect JSON configuration: parameter 'ConfigVersion' is missing"},
        {[&] { params.Checksum_get(0); }, "Incorrect JSON configuration: parameter 'Checksum' is missing"},
        {[&] { params.CloudModelName_get(0); }, "Incorrect JSON configuration: parameter 'CloudModelName' is missing"},
        {[&] { params.ModelPath_get(0); },
         "Incorrect JSON configuration: parameter 'ModelPath' in section 'MODEL_PARAMETERS[ 0 ]' is missing"},
    };
    for (const auto& [read, message] : reads) {
        try {
            read();
            ADD_FAILURE() << "no error for: " << message;
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
            // The newline added to the message pins its end: a sentence that went on after "is
            // missing" would not match.
            EXPECT_NE(std::string(error.what()).find(message + "\n"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
