// Typed reads: presence rules, fallback chains per element index, section
// sizes, the version check and the model input shape.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_exception.h"
#include "Utilities/kz_model_parameters.h"

namespace {

using Params = KZ::ModelParams<KZ::ModelParamsWriteAccess>;
using nlohmann::json;

// The existence test of every parameter, by name, and its section.
struct Accessors {
    // A pointer to the member function that tests presence, called as (view.*exist)(index).
    // Keeping it by name lets the chain test pick accessors from strings.
    KZ::ModelParamsReadAccess::ExistTest exist;
    // Says under which key of the document the last link of a chain has to be stored.
    std::string section;
};

std::map<std::string, Accessors> accessorsByName()
{
    std::map<std::string, Accessors> result;
// A pointer to a member function can only be formed with & and the qualified name, hence the full
// class name in front of the pasted name##_exist.
#define KZ_TEST_ACCESSORS(name, section, type, mandatory, overridable, fallback, ...) \
    result[#name] = Accessors{&KZ::ModelParamsReadAccess::name##_exist, KZ_PARAM_SECTION(section)};
    KZ_MODEL_PARAMETERS_TABLE(KZ_TEST_ACCESSORS)
#undef KZ_TEST_ACCESSORS
    return result;
}

TEST(ReadAccess, FallbackChainsAreFollowedAtTheSameElementOnly)
{
    // Each chain as documented, first link first. The last link is stored in
    // element 1 of its section only: every link exists at element 1 and none
    // at element 0.
    const std::vector<std::vector<std::string>> chains = {
        {"InputN", "ModelInputN"},
        {"InputH", "ModelInputH"},
        {"InputW", "ModelInputW"},
        {"InputC", "ModelInputC"},
        {"InputQuantEn", "ModelQuantEn"},
        {"InputTensorLayout", "InputFmt", "ModelFmt"},
        {"InputRawDataType", "InputImgRawDataType"},
        {"InputQuantOffset", "InputImgQuantOffset"},
        {"InputQuantScale", "InputImgQuantScale"},
        {"InputScaleEn", "InputNormEn", "InputImgNormEn"},
        {"InputScaleCoeff", "InputNormCoeff", "InputImgNormCoeff"},
        {"InputNormMean", "InputImgMean"},
        {"InputNormStd", "InputImgStd"},
    };
    const auto accessors = accessorsByName();
    for (const auto& chain : chains) {
        // The last link's section decides where the value is stored: ModelInputN, ending the first
        // chain, puts it in MODEL_PARAMETERS, while InputImgNormEn puts it in PRE_PROCESS.
        const auto& last = accessors.at(chain.back());
        json document = json::object();
        // For the first chain this gives [{}, {"ModelInputN": 1}]. The value 1 is not the right
        // kind for every last link, InputImgMean for one, which doesn't matter because the
        // existence tests look only at presence.
        document[last.section] = json::array({json::object(), json::object({{chain.back(), 1}})});
        // The first link's section always has two elements, so element 1 exists there too.
        if (!document.contains("PRE_PROCESS")) {
            // Added only when missing, because for chains that end in PRE_PROCESS this section
            // already holds the stored value and would be overwritten.
            document["PRE_PROCESS"] = json::array({json::object(), json::object()});
        }
        // document is declared first and left unchanged from here on, so it outlives the view that
        // reads it.
        const KZ::ModelParamsReadAccess view(document);
        for (const auto& name : chain) {
            const auto exist = accessors.at(name).exist;
            EXPECT_TRUE((view.*exist)(1)) << name << " in chain of " << chain.front();
            // Element 0 has to stay absent although element 1 holds a value, which rules out a
            // fallback that searches other elements.
            EXPECT_FALSE((view.*exist)(0)) << name << " in chain of " << chain.front();
        }
    }
}

TEST(ReadAccess, ValuesComeThroughTheChain)
{
    // The two sections differ in length: PRE_PROCESS has elements 0 and 1, MODEL_PARAMETERS only
    // element 0. That separates a fallback that finds a value from one whose element doesn't
    // exist.
    const Params params(R"({
        "PRE_PROCESS": [{"InputImgNormCoeff": 0.5, "InputImgRawDataType": "KZ_FLT"}, {"InputFmt": "NCHW"}],
        "MODEL_PARAMETERS": [{"ModelInputN": 1, "ModelFmt": "NHWC"}]
    })");
    EXPECT_EQ(params.InputN_get(0), 1);
    EXPECT_TRUE(params.InputN_exist(0));
    // Two links away: InputScaleCoeff and InputNormCoeff are absent, so InputImgNormCoeff supplies
    // 0.5.
    EXPECT_DOUBLE_EQ(params.InputScaleCoeff_get(0), 0.5);
    EXPECT_EQ(params.InputRawDataType_get(0), "KZ_FLT");
    EXPECT_EQ(params.InputTensorLayout_get(0), "NHWC");  // via InputFmt (absent) to ModelFmt
    EXPECT_EQ(params.InputTensorLayout_get(1), "NCHW");  // via InputFmt of input 1
    // MODEL_PARAMETERS has no element 1: input 1 never reads element 0's value.
    EXPECT_EQ(params.InputN_get(1), 0);
    EXPECT_FALSE(params.InputN_exist(1));
    // Element 1 exists in PRE_PROCESS but holds none of the three coefficients of the chain, so
    // the default 1/255 applies, not the 0.5 of element 0.
    EXPECT_DOUBLE_EQ(params.InputScaleCoeff_get(1), 1.0 / 255);
}

TEST(ReadAccess, OwnValueWinsOverTheFallback)
{
    const Params params(R"({"PRE_PROCESS": [{"InputH": 320}], "MODEL_PARAMETERS": [{"ModelInputH": 224}]})");
    // With both links stored, the parameter's own 320 has to be returned, and the fallback
    // parameter read directly still has to give its 224.
    EXPECT_EQ(params.InputH_get(0), 320);
    EXPECT_EQ(params.ModelInputH_get(0), 224);
}

TEST(ReadAccess, OnlyArraysOfObjectsHoldSectionedParameters)
{
    struct Case {
        const char* document;
        bool exists;
    };
    // Only the first document has the accepted shape, an array whose element is an object holding
    // the key. The others are expected to read as if the parameter were absent, without an error.
    const std::vector<Case> cases = {
        {R"({"DEVICE": [{"DeviceType": "NPU"}]})", true},
        {R"({"DEVICE": {"DeviceType": "NPU"}})", false},
        {R"({"DEVICE": null})", false},
        {R"({"DEVICE": "NPU"})", false},
        {R"({"DEVICE": [null]})", false},
        {R"({"DEVICE": [["DeviceType"]]})", false},
        {R"({"DeviceType": "NPU"})", false},  // a top-level key of the same name is not read
    };
    for (const auto& c : cases) {
        const Params params(c.document);
        EXPECT_EQ(params.DeviceType_exist(0), c.exists) << c.document;
        // The default CPU differs from the stored NPU, so the value alone shows whether the
        // document was read. The getter and the existence test must agree in each case.
        EXPECT_EQ(params.DeviceType_get(0), c.exists ? "NPU" : "CPU") << c.document;
    }
}

TEST(ReadAccess, TopLevelParametersIgnoreTheIndex)
{
    // The index 7 used below lies beyond any element, yet the top-level value is returned for it.
    // The second CloudURL, inside DEVICE, must have no influence.
    const Params params(R"({"CloudURL": "https://zoo.example", "DEVICE": [{"CloudURL": "no"}]})");
    EXPECT_EQ(params.CloudURL_get(7), "https://zoo.example");
    EXPECT_TRUE(params.CloudURL_exist(7));
    EXPECT_FALSE(params.CloudToken_exist(0));
}

TEST(ReadAccess, MissingPreProcessSectionReadsDefaultsOrModelFallbacks)
{
    const Params params(R"({"MODEL_PARAMETERS": [{"ModelInputW": 640}, {"ModelInputW": 320}]})");
    // PRE_PROCESS is missing altogether, but the fallback still uses the index asked for: 0 gives
    // 640 and 1 gives 320. Index 5 has no element in MODEL_PARAMETERS either and ends in the
    // default 0.
    EXPECT_EQ(params.InputW_get(0), 640);
    EXPECT_EQ(params.InputW_get(1), 320);
    EXPECT_EQ(params.InputW_get(5), 0);
    EXPECT_EQ(params.InputType_get(3), "Image");
    EXPECT_EQ(params.InputFrameSize_get(2), 400);
}

// The text of the engine error (id 5) that read raises; anything else, or no
// error at all, gives a text that says so and matches no expectation.
std::string parameterErrorOf(const std::function<void()>& read)
{
    // Handlers are tried in order, so the one for KZException has to stay ahead of the general
    // one. Each way out returns a text, even when the read raises nothing, so the caller needs one
    // search only and can print what happened.
    try {
        read();
    } catch (const KZException& error) {
        if (error.id() != KZ::ERR_INCORRECT_PARAMETER) {
            return "error id " + std::to_string(error.id()) + ": " + error.what();
        }
        return error.what();
    } catch (const std::exception& error) {
        return std::string("not an engine error: ") + error.what();
    }
    return "no error";
}

// The read takes its parameters as an argument and doesn't capture them, because expectRefused
// builds a fresh object from the document for each case.
struct RefusedRead {
    const char* document;
    std::function<void(const Params&)> read;
    const char* named;  // what follows "Incorrect JSON configuration: "
};

// Runs each read against its own document and requires the engine's error with the given sentence.
// Expectations don't stop the loop, so one run reports all the failing cases.
void expectRefused(const std::vector<RefusedRead>& cases)
{
    for (const auto& c : cases) {
        // Constructed outside parameterErrorOf, so a document refused while being parsed would
        // fail the test and not pass for a refused read.
        const Params params(c.document);
        const std::string message = parameterErrorOf([&] { c.read(params); });
        // Newlines on both sides make the sentence match as one complete line of the message. A
        // named text that stops early or leaves out the offending value finds nothing.
        EXPECT_NE(message.find("\nIncorrect JSON configuration: " + std::string(c.named) + "\n"), std::string::npos)
            << c.document << ": " << message;
    }
}

// A value of the wrong kind is the engine's error naming the parameter (the
// one stored, also when read through a fallback) and its section, for every
// kind of parameter, never the JSON library's bare type error.
TEST(ReadAccess, ValuesOfTheWrongKindAreEngineErrorsNamingTheParameter)
{
    // The cases vary the stored kind, the expected kind and the path to the value. Reading
    // InputScaleCoeff with a bad InputNormCoeff has to stop at that link, although
    // InputImgNormCoeff behind it holds a usable 0.5. The offending value is quoted as compact
    // JSON, so {"t": 1} appears as {"t":1}, and for a container the whole container is quoted, not
    // just the bad entry.
    expectRefused({
        {R"({"POST_PROCESS": [{"OutputTopK": "NaN"}]})", [](const Params& p) { p.OutputTopK_get(0); },
         "parameter 'OutputTopK' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for a 64-bit unsigned "
         "integer: \"NaN\""},
        {R"({"POST_PROCESS": [{"OutputTopK": true}]})", [](const Params& p) { p.OutputTopK_get(0); },
         "parameter 'OutputTopK' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for a 64-bit unsigned "
         "integer: true"},
        {R"({"POST_PROCESS": [{"OutputTopK": [3]}]})", [](const Params& p) { p.OutputTopK_get(0); },
         "parameter 'OutputTopK' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for a 64-bit unsigned "
         "integer: [3]"},
        {R"({"DEVICE": [{"SimulateTime_ms": "NaN"}]})", [](const Params& p) { p.SimulateTime_ms_get(0); },
         "parameter 'SimulateTime_ms' in section 'DEVICE[ 0 ]' holds a value of the wrong kind for a number: \"NaN\""},
        {R"({"DEVICE": [{"SimulateFail": "x"}]})", [](const Params& p) { p.SimulateFail_get(0); },
         "parameter 'SimulateFail' in section 'DEVICE[ 0 ]' holds a value of the wrong kind for a 32-bit signed "
         "integer: \"x\""},
        {R"({"ConfigVersion": "13"})", [](const Params& p) { p.ConfigVersion_get(0); },
         "parameter 'ConfigVersion' holds a value of the wrong kind for a 32-bit signed integer: \"13\""},
        {R"({"ConfigVersion": null})", [](const Params& p) { p.versionCheck(false); },
         "parameter 'ConfigVersion' holds a value of the wrong kind for a 32-bit signed integer: null"},
        {R"({"POST_PROCESS": [{"OutputConfThreshold": "0.5"}]})", [](const Params& p) { p.OutputConfThreshold_get(0); },
         "parameter 'OutputConfThreshold' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for a number: "
         "\"0.5\""},
        // A boolean is no number, for real parameters too.
        {R"({"POST_PROCESS": [{"OutputNMSThreshold": false}]})", [](const Params& p) { p.OutputNMSThreshold_get(0); },
         "parameter 'OutputNMSThreshold' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for a number: "
         "false"},
        {R"({"MODEL_PARAMETERS": [{"LLMTemperature": {"t": 1}}]})", [](const Params& p) { p.LLMTemperature_get(0); },
         "parameter 'LLMTemperature' in section 'MODEL_PARAMETERS[ 0 ]' holds a value of the wrong kind for a "
         "single-precision number: {\"t\":1}"},
        // Booleans are booleans only: 0 and 1 were never read as such.
        {R"({"MeasureTime": 1})", [](const Params& p) { p.MeasureTime_get(0); },
         "parameter 'MeasureTime' holds a value of the wrong kind for a boolean: 1"},
        {R"({"POST_PROCESS": [{"UseRegularNMS": "yes"}]})", [](const Params& p) { p.UseRegularNMS_get(0); },
         "parameter 'UseRegularNMS' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for a boolean: "
         "\"yes\""},
        {R"({"DEVICE": [{"DeviceType": 5}]})", [](const Params& p) { p.DeviceType_get(0); },
         "parameter 'DeviceType' in section 'DEVICE[ 0 ]' holds a value of the wrong kind for a string: 5"},
        {R"({"MODEL_PARAMETERS": [{"ModelPath": null}]})", [](const Params& p) { p.ModelPath_get(0); },
         "parameter 'ModelPath' in section 'MODEL_PARAMETERS[ 0 ]' holds a value of the wrong kind for a string: null"},
        // Per input: the element read, and a fallback names the parameter stored.
        {R"({"PRE_PROCESS": [{}, {"InputN": "one"}]})", [](const Params& p) { p.InputN_get(1); },
         "parameter 'InputN' in section 'PRE_PROCESS[ 1 ]' holds a value of the wrong kind for a 32-bit signed "
         "integer: \"one\""},
        {R"({"PRE_PROCESS": [{}, {}], "MODEL_PARAMETERS": [{}, {"ModelInputH": "tall"}]})",
         [](const Params& p) { p.modelShapeGet(1, 4); },
         "parameter 'ModelInputH' in section 'MODEL_PARAMETERS[ 1 ]' holds a value of the wrong kind for a 32-bit "
         "signed integer: \"tall\""},
        {R"({"PRE_PROCESS": [{"InputNormCoeff": "x", "InputImgNormCoeff": 0.5}]})",
         [](const Params& p) { p.InputScaleCoeff_get(0); },
         "parameter 'InputNormCoeff' in section 'PRE_PROCESS[ 0 ]' holds a value of the wrong kind for a number: "
         "\"x\""},
        {R"({"PRE_PROCESS": [{"InputQuantScale": [0.5]}]})", [](const Params& p) { p.InputQuantScale_get(0); },
         "parameter 'InputQuantScale' in section 'PRE_PROCESS[ 0 ]' holds a value of the wrong kind for a "
         "single-precision number: [0.5]"},
        // Vectors, nested vectors and the map: the container and every entry.
        {R"({"PRE_PROCESS": [{"InputShape": [1, "a"]}]})", [](const Params& p) { p.InputShape_get(0); },
         "parameter 'InputShape' in section 'PRE_PROCESS[ 0 ]' holds a value of the wrong kind for an array of 64-bit "
         "unsigned integers: [1,\"a\"]"},
        {R"({"POST_PROCESS": [{"OutputYoloStrides": "8,16"}]})", [](const Params& p) { p.OutputYoloStrides_get(0); },
         "parameter 'OutputYoloStrides' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for an array of "
         "32-bit signed integers: \"8,16\""},
        {R"({"PRE_PROCESS": [{"InputImgMean": {"r": 1}}]})", [](const Params& p) { p.InputNormMean_get(0); },
         "parameter 'InputImgMean' in section 'PRE_PROCESS[ 0 ]' holds a value of the wrong kind for an array of "
         "single-precision numbers: {\"r\":1}"},
        {R"({"PRE_PROCESS": [{"InputMelFrequencyRange": [20, null]}]})",
         [](const Params& p) { p.InputMelFrequencyRange_get(0); },
         "parameter 'InputMelFrequencyRange' in section 'PRE_PROCESS[ 0 ]' holds a value of the wrong kind for an "
         "array of numbers: [20,null]"},
        {R"({"POST_PROCESS": [{"OutputYoloAnchors": [[10, 13]]}]})", [](const Params& p) { p.OutputYoloAnchors_get(0); },
         "parameter 'OutputYoloAnchors' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for an array "
         "of arrays of arrays of 32-bit signed integers: [[10,13]]"},
        {R"({"POST_PROCESS": [{"LandmarkLabels": ["nose", 1]}]})", [](const Params& p) { p.LandmarkLabels_get(0); },
         "parameter 'LandmarkLabels' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for an array of "
         "strings: [\"nose\",1]"},
        {R"({"POST_PROCESS": [{"Connections": [1, 2]}]})", [](const Params& p) { p.Connections_get(0); },
         "parameter 'Connections' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for an object of "
         "arrays of 32-bit signed integers: [1,2]"},
        {R"({"POST_PROCESS": [{"Connections": {"arm": 1}}]})", [](const Params& p) { p.Connections_get(0); },
         "parameter 'Connections' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for an object of "
         "arrays of 32-bit signed integers: {\"arm\":1}"},
    });
    // The existence test only asks for presence.
    const Params params(R"({"DEVICE": [{"DeviceType": 5}]})");
    EXPECT_TRUE(params.DeviceType_exist(0));
}

// One rule for every integer parameter, scalar or in a vector: whole numbers
// are taken, fractions and booleans refused naming the parameter, instead of
// a fraction truncated toward zero and true read as 1.
TEST(ReadAccess, FractionsAndBooleansAreRefusedForEveryIntegerParameter)
{
    // Two sentences are told apart: a fraction is a number that is not whole, a boolean is a value
    // of the wrong kind. For unsigned parameters wholeness is judged before range, so -3.5 and
    // -0.5 are reported as not whole, whereas the -1 in a later test is reported as out of range.
    // In a container a single bad entry refuses everything: [1, 2.5, 3] yields no partial shape.
    expectRefused({
        {R"({"POST_PROCESS": [{"MaxDetections": 3.5}]})", [](const Params& p) { p.MaxDetections_get(0); },
         "parameter 'MaxDetections' in section 'POST_PROCESS[ 0 ]' holds a number that is not whole where it takes a "
         "32-bit signed integer: 3.5"},
        {R"({"POST_PROCESS": [{"MaxDetections": -3.5}]})", [](const Params& p) { p.MaxDetections_get(0); },
         "parameter 'MaxDetections' in section 'POST_PROCESS[ 0 ]' holds a number that is not whole where it takes a "
         "32-bit signed integer: -3.5"},
        {R"({"POST_PROCESS": [{"MaxDetections": true}]})", [](const Params& p) { p.MaxDetections_get(0); },
         "parameter 'MaxDetections' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for a 32-bit "
         "signed integer: true"},
        {R"({"POST_PROCESS": [{"OutputTopK": 3.5}]})", [](const Params& p) { p.OutputTopK_get(0); },
         "parameter 'OutputTopK' in section 'POST_PROCESS[ 0 ]' holds a number that is not whole where it takes a "
         "64-bit unsigned integer: 3.5"},
        {R"({"POST_PROCESS": [{"OutputTopK": -3.5}]})", [](const Params& p) { p.OutputTopK_get(0); },
         "parameter 'OutputTopK' in section 'POST_PROCESS[ 0 ]' holds a number that is not whole where it takes a "
         "64-bit unsigned integer: -3.5"},
        {R"({"POST_PROCESS": [{"OutputTopK": -0.5}]})", [](const Params& p) { p.OutputTopK_get(0); },
         "parameter 'OutputTopK' in section 'POST_PROCESS[ 0 ]' holds a number that is not whole where it takes a "
         "64-bit unsigned integer: -0.5"},
        {R"({"DEVICE": [{"FrameQueueDepth": false}]})", [](const Params& p) { p.FrameQueueDepth_get(0); },
         "parameter 'FrameQueueDepth' in section 'DEVICE[ 0 ]' holds a value of the wrong kind for a 64-bit unsigned "
         "integer: false"},
        {R"({"DEVICE": [{"SimulateFail": 0.5}]})", [](const Params& p) { p.SimulateFail_get(0); },
         "parameter 'SimulateFail' in section 'DEVICE[ 0 ]' holds a number that is not whole where it takes a 32-bit "
         "signed integer: 0.5"},
        {R"({"ConfigVersion": 12.5})", [](const Params& p) { p.versionCheck(false); },
         "parameter 'ConfigVersion' holds a number that is not whole where it takes a 32-bit signed integer: 12.5"},
        {R"({"PRE_PROCESS": [{"InputH": 224.9}]})", [](const Params& p) { p.modelShapeGet(0, 4); },
         "parameter 'InputH' in section 'PRE_PROCESS[ 0 ]' holds a number that is not whole where it takes a 32-bit "
         "signed integer: 224.9"},
        {R"({"PRE_PROCESS": [{}, {}], "MODEL_PARAMETERS": [{}, {"ModelInputW": true}]})",
         [](const Params& p) { p.InputW_get(1); },
         "parameter 'ModelInputW' in section 'MODEL_PARAMETERS[ 1 ]' holds a value of the wrong kind for a 32-bit "
         "signed integer: true"},
        {R"({"PRE_PROCESS": [{"InputShape": [1, 2.5, 3]}]})", [](const Params& p) { p.InputShape_get(0); },
         "parameter 'InputShape' in section 'PRE_PROCESS[ 0 ]' holds a number that is not whole where it takes an "
         "array of 64-bit unsigned integers: [1,2.5,3]"},
        {R"({"PRE_PROCESS": [{"InputShape": [1, true]}]})", [](const Params& p) { p.InputShape_get(0); },
         "parameter 'InputShape' in section 'PRE_PROCESS[ 0 ]' holds a value of the wrong kind for an array of 64-bit "
         "unsigned integers: [1,true]"},
        {R"({"POST_PROCESS": [{"OutputYoloStrides": [8, 16.5]}]})", [](const Params& p) { p.OutputYoloStrides_get(0); },
         "parameter 'OutputYoloStrides' in section 'POST_PROCESS[ 0 ]' holds a number that is not whole where it "
         "takes an array of 32-bit signed integers: [8,16.5]"},
        {R"({"POST_PROCESS": [{"PostProcessorInputs": [0, false]}]})",
         [](const Params& p) { p.PostProcessorInputs_get(0); },
         "parameter 'PostProcessorInputs' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind for an array "
         "of 32-bit signed integers: [0,false]"},
        {R"({"POST_PROCESS": [{"OutputYoloAnchors": [[[10, 13.5]]]}]})",
         [](const Params& p) { p.OutputYoloAnchors_get(0); },
         "parameter 'OutputYoloAnchors' in section 'POST_PROCESS[ 0 ]' holds a number that is not whole where it "
         "takes an array of arrays of arrays of 32-bit signed integers: [[[10,13.5]]]"},
        {R"({"POST_PROCESS": [{"Connections": {"arm": [1, 2.25]}}]})", [](const Params& p) { p.Connections_get(0); },
         "parameter 'Connections' in section 'POST_PROCESS[ 0 ]' holds a number that is not whole where it takes an "
         "object of arrays of 32-bit signed integers: {\"arm\":[1,2.25]}"},
    });
}

// What stored documents write today stays readable: integral reals (3.0, as
// programs that know only doubles write them) are integers.
TEST(ReadAccess, IntegralRealsAreReadAsIntegers)
{
    // The JSON library parses a number with a fraction or an exponent as a real, 1e3 included, so
    // these values reach the getters as doubles. Some lie on edges: 9007199254740992 is 2^53, up
    // to which a double holds each integer exactly, and 2147483647 is the largest 32-bit signed
    // value. Negative zero has to become a plain 0.
    const Params params(R"({
        "ConfigVersion": 13.0,
        "DEVICE": [{"FrameQueueDepth": 1e3, "DeviceMask": 9007199254740992.0, "SimulateFail": -0.0}],
        "PRE_PROCESS": [{"InputH": 224.0, "InputW": 2147483647.0, "InputN": -1.0,
                         "InputShape": [1.0, 3, 224.0, 224]}],
        "POST_PROCESS": [{"OutputTopK": 3.0, "MaxDetections": -0.0, "OutputYoloStrides": [8.0, 16, 32.0],
                          "OutputYoloAnchors": [[[10.0, 13]]], "Connections": {"arm": [1.0, 2]}}]
    })");
    EXPECT_EQ(params.ConfigVersion_get(0), 13);
    // The version check has to accept the real 13.0 as version 13 too.
    EXPECT_EQ(params.versionCheck(true), "");
    EXPECT_EQ(params.FrameQueueDepth_get(0), 1000u);
    EXPECT_EQ(params.DeviceMask_get(0), 9007199254740992u);
    EXPECT_EQ(params.SimulateFail_get(0), 0);
    EXPECT_EQ(params.InputH_get(0), 224);
    EXPECT_EQ(params.InputW_get(0), 2147483647);
    EXPECT_EQ(params.InputN_get(0), -1);
    // Reals and integers may be mixed within one array, since the rule applies to each entry.
    EXPECT_EQ(params.InputShape_get(0), (std::vector<size_t>{1, 3, 224, 224}));
    EXPECT_EQ(params.OutputTopK_get(0), 3u);
    EXPECT_EQ(params.MaxDetections_get(0), 0);
    EXPECT_EQ(params.OutputYoloStrides_get(0), (std::vector<int>{8, 16, 32}));
    EXPECT_EQ(params.OutputYoloAnchors_get(0), (std::vector<std::vector<std::vector<int>>>{{{10, 13}}}));
    EXPECT_EQ(params.Connections_get(0), (std::map<std::string, std::vector<int>>{{"arm", {1, 2}}}));
    // Whole numbers are read where reals are asked for, as before.
    const Params reals(R"({"POST_PROCESS": [{"OutputConfThreshold": 1}], "PRE_PROCESS": [{"InputImgMean": [0, 1]}]})");
    EXPECT_EQ(reals.OutputConfThreshold_get(0), 1.0);
    // InputNormMean has no value of its own here and reads the integers stored under InputImgMean
    // as floats.
    EXPECT_EQ(reals.InputNormMean_get(0), (std::vector<float>{0.0f, 1.0f}));
}

// A single-precision parameter refuses a finite number beyond its range,
// whose narrowing has no defined result, rather than reading an infinity.
TEST(ReadAccess, NumbersBeyondSinglePrecisionAreRefused)
{
    // The largest finite float is about 3.4028e38, so 1e39 is an ordinary double that no float can
    // hold. The second case reads InputNormStd and must name InputImgStd, where the array is
    // stored.
    expectRefused({
        {R"({"MODEL_PARAMETERS": [{"LLMTemperature": 1e39}]})", [](const Params& p) { p.LLMTemperature_get(0); },
         "parameter 'LLMTemperature' in section 'MODEL_PARAMETERS[ 0 ]' holds a number out of the range of its type: "
         "1e+39"},
        {R"({"PRE_PROCESS": [{"InputImgStd": [0.5, -1e39]}]})", [](const Params& p) { p.InputNormStd_get(0); },
         "parameter 'InputImgStd' in section 'PRE_PROCESS[ 0 ]' holds a number out of the range of its type: "
         "[0.5,-1e+39]"},
    });
    // Marks the other side of the limit: 3.4028234663852886e38 is exactly the largest float and
    // must be accepted. SimulateTime_ms is a double, so 1e300 fits it without loss.
    const Params widest(R"({"MODEL_PARAMETERS": [{"LLMTopP": 3.4028234663852886e38}],
                            "DEVICE": [{"SimulateTime_ms": 1e300}]})");
    EXPECT_EQ(widest.LLMTopP_get(0), std::numeric_limits<float>::max());
    EXPECT_EQ(widest.SimulateTime_ms_get(0), 1e300);
}

TEST(ReadAccess, TypedValues)
{
    // Covers container types and the raw JSON type with well-formed values. 0.5 and 0.25 are exact
    // in binary, so the float vector can be compared with plain equality.
    const Params params(R"({
        "DEVICE": [{"ExtraDeviceParams": {"a": [1, 2]}, "DeviceMask": 5}],
        "PRE_PROCESS": [{"InputShape": [1, 3, 224, 224], "InputImgMean": [0.5, 0.25]}],
        "POST_PROCESS": [{"OutputYoloAnchors": [[[1, 2], [3, 4]]], "LandmarkLabels": ["nose"],
                          "Connections": {"arm": [1, 2, 3]}, "OutputYoloStrides": [4]}]
    })");
    EXPECT_EQ(params.ExtraDeviceParams_get(0), json::parse(R"({"a": [1, 2]})"));
    EXPECT_EQ(params.DeviceMask_get(0), 5u);
    EXPECT_EQ(params.InputShape_get(0), (std::vector<size_t>{1, 3, 224, 224}));
    EXPECT_EQ(params.InputNormMean_get(0), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(params.OutputYoloAnchors_get(0), (std::vector<std::vector<std::vector<int>>>{{{1, 2}, {3, 4}}}));
    EXPECT_EQ(params.LandmarkLabels_get(0), (std::vector<std::string>{"nose"}));
    EXPECT_EQ(params.Connections_get(0), (std::map<std::string, std::vector<int>>{{"arm", {1, 2, 3}}}));
    EXPECT_EQ(params.OutputYoloStrides_get(0), (std::vector<int>{4}));
}

TEST(ReadAccess, ParamGetAndParamExistWithExplicitFallbacks)
{
    const Params params(R"({"POST_PROCESS": [{"Custom": 3}], "MODEL_PARAMETERS": [{"ModelInputC": 4}]})");
    // The key Custom is not declared in the table, so this call shows that the generic functions
    // take section and key as given. The stored 3 wins over the default 9.
    EXPECT_EQ(params.paramGet<int>("POST_PROCESS", "Custom", false, 9, 0, &KZ::ModelParamsReadAccess::None_get), 3);
    EXPECT_EQ(params.paramGet<int>("POST_PROCESS", "Other", false, 9, 0, &KZ::ModelParamsReadAccess::None_get), 9);
    // With the key absent, the getter passed as fallback is consulted before the default:
    // ModelInputC_get finds 4 and 9 is not used. None_get, as in the line before, leaves the
    // default in place.
    EXPECT_EQ(params.paramGet<int>("POST_PROCESS", "Other", false, 9, 0, &KZ::ModelParamsReadAccess::ModelInputC_get),
              4);
    // paramExist follows the same pattern with an existence test as its fallback, so a value found
    // only through ModelInputC counts as present.
    EXPECT_TRUE(params.paramExist("POST_PROCESS", "Other", 0, &KZ::ModelParamsReadAccess::ModelInputC_exist));
    EXPECT_FALSE(params.paramExist("POST_PROCESS", "Other", 0, &KZ::ModelParamsReadAccess::None_exist));
}

TEST(ReadAccess, SectionSize)
{
    struct Case {
        const char* document;
        const char* section;
        size_t size;
    };
    // A present section is counted the way the JSON library counts a value: elements of an array,
    // keys of an object, 0 for null and 1 for a scalar such as 7. An absent section counts as 1,
    // which sets it apart from one that is null or an empty array.
    const std::vector<Case> cases = {
        {R"({"PRE_PROCESS": [{}, {}, {}]})", "", 1},
        {R"({})", "PRE_PROCESS", 1},
        {R"({"PRE_PROCESS": null})", "PRE_PROCESS", 0},
        {R"({"PRE_PROCESS": []})", "PRE_PROCESS", 0},
        {R"({"PRE_PROCESS": [{}, {}, {}]})", "PRE_PROCESS", 3},
        {R"({"PRE_PROCESS": {"InputN": 1, "InputH": 2}})", "PRE_PROCESS", 2},
        {R"({"PRE_PROCESS": 7})", "PRE_PROCESS", 1},
    };
    for (const auto& c : cases) {
        const Params params(c.document);
        EXPECT_EQ(params.sectionSizeGet(c.section), c.size) << c.document << " / " << c.section;
    }
    // A document whose root is not an object has no sections to look up and is expected to give
    // the same 1 as an absent section.
    const json not_an_object = json::array({1, 2});
    EXPECT_EQ(KZ::ModelParamsReadAccess(not_an_object).sectionSizeGet("PRE_PROCESS"), 1u);
}

TEST(ReadAccess, VersionCheckMessages)
{
    // The model name comes from ModelPath with the directory and the last extension removed:
    // models/yolo.v1.rknn becomes yolo.v1, so only the final dot counts.
    const std::string too_old =
        "The version 0 of 'yolo.v1' model parameter collection is TOO OLD and is not supported by the current "
        "version of Kezoro framework software. The model version should be at least 1. Please upgrade your model "
        "zoo";
    // Without a ModelPath the model is called unknown. The cases below put the accepted versions
    // at 1 to 13, both ends included.
    const std::string newer =
        "The version 14 of 'unknown' model parameter collection is NEWER than the current version 13 of Kezoro "
        "framework software. Please upgrade your installation of Kezoro framework software";
    struct Case {
        const char* document;
        std::string message;
    };
    // Both large integers would wrap to 1 in 32 bits and pass as supported: 4294967297 is 2^32 + 1
    // and -4294967295 is -2^32 + 1. They have to be reported with their stored value instead.
    const std::vector<Case> cases = {
        {R"({"ConfigVersion": 0, "MODEL_PARAMETERS": [{"ModelPath": "models/yolo.v1.rknn"}]})", too_old},
        {R"({"ConfigVersion": 14})", newer},
        {R"({"ConfigVersion": -3})", "The version -3 of 'unknown' model parameter collection is TOO OLD"},
        // Versions beyond int are what they are, never their wrapped value.
        {R"({"ConfigVersion": 4294967297})",
         "The version 4294967297 of 'unknown' model parameter collection is NEWER than the current version 13"},
        {R"({"ConfigVersion": -4294967295})",
         "The version -4294967295 of 'unknown' model parameter collection is TOO OLD"},
        {R"({"ConfigVersion": 1e300})",
         "The version 1e+300 of 'unknown' model parameter collection is NEWER than the current version 13"},
        {R"({"ConfigVersion": 1})", ""},
        {R"({"ConfigVersion": 13, "MODEL_PARAMETERS": [{"ModelPath": "a.b"}]})", ""},
    };
    for (const auto& c : cases) {
        const Params params(c.document);
        // The argument chooses how a refusal is delivered: false returns the message, true raises
        // it as an error. The text returned here is looked for again inside the raised error.
        const std::string message = params.versionCheck(false);
        // Compares only as many characters as the case gives, so a case may hold just the start of
        // the message.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.document;
        // Needed beside the prefix comparison, which any message would pass in a case that expects
        // none.
        EXPECT_EQ(message.empty(), c.message.empty()) << c.document;
        if (c.message.empty()) {
            EXPECT_EQ(params.versionCheck(true), "");
        } else {
            try {
                params.versionCheck(true);
                ADD_FAILURE() << "no error raised for " << c.document;
            } catch (const KZException& error) {
                EXPECT_EQ(error.id(), KZ::ERR_VERSION_NOT_SUPPORTED);
                EXPECT_EQ(error.type(), KZ::ERROR);
                EXPECT_NE(std::string(error.what()).find("\n" + message + "\n"), std::string::npos);
                // The error text also has to name the method that raised it.
                EXPECT_NE(std::string(error.what()).find("[KZ::ModelParamsReadAccess::versionCheck]"),
                          std::string::npos)
                    << error.what();
            }
        }
    }
}

TEST(ReadAccess, VersionCheckWithoutVersionRaisesTheMandatoryError)
{
    const Params params("{}");
    try {
        // Passing false holds back only the error about an unsupported version. ConfigVersion is
        // mandatory, so looking for it in a document without it still raises.
        params.versionCheck(false);
        FAIL() << "no error raised";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
        EXPECT_NE(std::string(error.what()).find("Incorrect JSON configuration: parameter 'ConfigVersion' is missing"),
                  std::string::npos);
    }
}

// A number the parameter's type cannot hold is an engine error naming the
// parameter (the one stored, also when read through a fallback), never the
// JSON library's bare exception nor a wrapped-around value.
TEST(ReadAccess, IntegersBeyondTheParameterTypeAreRefusedNamingTheParameter)
{
    struct Case {
        const char* document;
        std::function<void(const Params&)> read;
        // May stop before the end of the sentence, as some cases do after "out of the range". This
        // test therefore runs its own loop, with a looser search than the whole-line match of
        // expectRefused.
        const char* named;
    };
    // Wrapping would turn several of these into plausible values: 4294967520 is 2^32 + 224 and
    // would read as 224, and 4294967312 is 2^32 + 16. -2147483649 is one below the smallest 32-bit
    // signed value, and 1e20 is above the largest 64-bit unsigned one, about 1.8e19. A real is
    // quoted as a real, 1e10 as 10000000000.0.
    const std::vector<Case> cases = {
        {R"({"PRE_PROCESS": [{"InputH": 4294967520}]})", [](const Params& p) { p.InputH_get(0); },
         "parameter 'InputH' in section 'PRE_PROCESS[ 0 ]' holds a number out of the range of its type: 4294967520"},
        {R"({"PRE_PROCESS": [{"InputN": 1e300}]})", [](const Params& p) { p.InputN_get(0); },
         "parameter 'InputN' in section 'PRE_PROCESS[ 0 ]' holds a number out of the range of its type: 1e+300"},
        {R"({"MODEL_PARAMETERS": [{"ModelInputW": -2147483649}]})", [](const Params& p) { p.InputW_get(0); },
         "parameter 'ModelInputW' in section 'MODEL_PARAMETERS[ 0 ]' holds a number out of the range"},
        {R"({"DEVICE": [{"FrameQueueDepth": -1}]})", [](const Params& p) { p.FrameQueueDepth_get(0); },
         "parameter 'FrameQueueDepth' in section 'DEVICE[ 0 ]' holds a number out of the range of its type: -1"},
        {R"({"POST_PROCESS": [{"OutputTopK": -1}]})", [](const Params& p) { p.OutputTopK_get(0); },
         "parameter 'OutputTopK' in section 'POST_PROCESS[ 0 ]' holds a number out of the range of its type: -1"},
        {R"({"POST_PROCESS": [{"OutputTopK": 1e20}]})", [](const Params& p) { p.OutputTopK_get(0); },
         "parameter 'OutputTopK' in section 'POST_PROCESS[ 0 ]' holds a number out of the range of its type: 1e+20"},
        {R"({"DEVICE": [{"DeviceMask": -5}]})", [](const Params& p) { p.DeviceMask_get(0); },
         "parameter 'DeviceMask' in section 'DEVICE[ 0 ]' holds a number out of the range of its type: -5"},
        {R"({"PRE_PROCESS": [{"InputShape": [1, -224, 224, 3]}]})", [](const Params& p) { p.InputShape_get(0); },
         "parameter 'InputShape' in section 'PRE_PROCESS[ 0 ]' holds a number out of the range of its type: "
         "[1,-224,224,3]"},
        {R"({"POST_PROCESS": [{"OutputYoloStrides": [8, 4294967312]}]})",
         [](const Params& p) { p.OutputYoloStrides_get(0); },
         "parameter 'OutputYoloStrides' in section 'POST_PROCESS[ 0 ]' holds a number out of the range"},
        {R"({"PRE_PROCESS": [{"InputH": 4294967520}]})", [](const Params& p) { p.modelShapeGet(0, 4); },
         "parameter 'InputH' in section 'PRE_PROCESS[ 0 ]' holds a number out of the range"},
        {R"({"ConfigVersion": 1e10})", [](const Params& p) { p.ConfigVersion_get(0); },
         "parameter 'ConfigVersion' holds a number out of the range of its type: 10000000000.0"},
    };
    for (const auto& c : cases) {
        const Params params(c.document);
        // Stays as it is when the read returns normally, so the search below fails and prints it.
        std::string message = "no engine error";
        try {
            c.read(params);
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER) << c.document;
            message = error.what();
        } catch (const std::exception& error) {
            // Any other standard exception is recorded with its own text, which the failed search
            // then shows.
            message = error.what();
        }
        EXPECT_NE(message.find("Incorrect JSON configuration: " + std::string(c.named)), std::string::npos)
            << c.document << ": " << message;
    }
    // The two ends of the 32-bit signed range must themselves still be read.
    const Params fits(R"({"PRE_PROCESS": [{"InputH": 2147483647, "InputW": -2147483648}]})");
    EXPECT_EQ(fits.InputH_get(0), 2147483647);
    EXPECT_EQ(fits.InputW_get(0), -2147483648);
}

TEST(ReadAccess, AnIndexBeyondTheHelpersRangeNamesNoElement)
{
    const Params params(R"({"PRE_PROCESS": [{"InputH": 224}], "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})");
    // Each index turns into something else when cut to 32 bits: 2^32 becomes 0 and would read the
    // 224 of element 0, 2^32 + 0x80000000 becomes the smallest negative int, and the last one
    // becomes -1. The shift by 32 needs a size_t wider than 32 bits.
    for (const size_t index : {size_t(1) << 32, (size_t(1) << 32) + 0x80000000u, size_t(-1)}) {
        EXPECT_FALSE(params.InputH_exist(index)) << index;
        // Past the last element an optional parameter gives its default, while the mandatory
        // ModelPath on the next line raises.
        EXPECT_EQ(params.InputH_get(index), 0) << index;
        EXPECT_THROW(params.ModelPath_get(index), KZException) << index;
    }
    // Confirms that the value was there all along, so the zeros above come from the index.
    EXPECT_EQ(params.InputH_get(0), 224);
}

TEST(ReadAccess, ModelShape)
{
    struct Case {
        const char* document;
        size_t input;
        // The number of dimensions asked for; 0 asks for no particular length.
        size_t count;
        std::vector<size_t> shape;
    };
    // An InputShape that is stored and not empty is returned as it stands, for a matching count as
    // well as for 0.
    const char* const shaped = R"({"PRE_PROCESS": [{"InputShape": [1, 3, 224, 224]}]})";
    const char* const hw = R"({"PRE_PROCESS": [{"InputH": 224, "InputW": 224}]})";
    // Without InputShape the shape is built from InputN, InputH, InputW and InputC in that order.
    // With count 0 only the positive values are kept, so H and W of 224 give {224, 224}, and N, H,
    // W of -1, 0, 8 give {8}. With a count, absent values become 1 and the list is cut or padded
    // with 1 to that length: 2 gives {1, 224}, 6 gives {1, 224, 224, 1, 1, 1}. An empty InputShape
    // counts as absent.
    const std::vector<Case> cases = {
        {shaped, 0, 4, {1, 3, 224, 224}},
        {shaped, 0, 0, {1, 3, 224, 224}},
        {hw, 0, 4, {1, 224, 224, 1}},
        {hw, 0, 0, {224, 224}},
        {hw, 0, 6, {1, 224, 224, 1, 1, 1}},
        {hw, 0, 1, {1}},
        {hw, 0, 2, {1, 224}},
        {R"({"PRE_PROCESS": [{"InputShape": [], "InputN": 2, "InputC": 3}]})", 0, 4, {2, 1, 1, 3}},
        {R"({"PRE_PROCESS": [{"InputN": -1, "InputH": 0, "InputW": 8}]})", 0, 0, {8}},
        // Input 1 builds from MODEL_PARAMETERS element 1, not element 0.
        {R"({"PRE_PROCESS": [{}, {}], "MODEL_PARAMETERS": [{"ModelInputH": 9}, {"ModelInputH": 5}]})", 1, 0, {5}},
        {R"({"PRE_PROCESS": [{}, {}], "MODEL_PARAMETERS": [{"ModelInputH": 9}]})", 1, 3, {1, 1, 1}},
        {"{}", 0, 0, {}},
    };
    for (const auto& c : cases) {
        const Params params(c.document);
        EXPECT_EQ(params.modelShapeGet(c.input, c.count), c.shape) << c.document << " k=" << c.count;
    }
}

TEST(ReadAccess, ModelShapeOfTheWrongLength)
{
    const Params params(R"({"PRE_PROCESS": [{"InputShape": [1, 3, 224, 224]}]})");
    try {
        // A stored InputShape is neither cut nor padded, unlike a shape built from the single
        // dimensions: asking for 3 when 4 are stored raises an error.
        params.modelShapeGet(0, 3);
        FAIL() << "no error raised";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
        // The sentence has to be a full line naming the input and both lengths, 3 asked for and 4
        // found.
        EXPECT_NE(std::string(error.what())
                      .find("\nThe input shape parameter InputShape for input #0 must have 3 elements, while it has 4\n"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
