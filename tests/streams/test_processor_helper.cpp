/*
 * Checks the static helpers that a pipeline processor uses around a model: choosing and validating
 * the device, deriving the cache key, naming the model, building error results, adding timing data
 * and creating the two processors. Each helper takes its input from a JSON document or plain
 * values, so no model is run here. Most tests walk a table of cases and print the failing one.
 * Device validation matters beyond its own tests, because deriving the cache key goes through it
 * too and raises the same error.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Core/kz_runtime_agent_if.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/streams/stream_test_helpers.h"

namespace {

using Helper = KZ::CoreProcessorHelper;
using KZ::json;
using Pair = std::tuple<std::string, std::string>;

// The device goes in as the only DEVICE entry, and an empty object leaves every choice to the
// defaults. ModelPath is included because the message for a refused device quotes it.
json deviceDocument(const json& device)
{
    return json{{"ConfigVersion", 11},
                {"DEVICE", json::array({device})},
                {"MODEL_PARAMETERS", json::array({{{"ModelPath", "/m/yolo.rknn"}}})}};
}

TEST(ProcessorHelper, SupportedDeviceListAdmitsOrRefusesTheDocumentsOwnChoice)
{
    // The list holds agent/device entries separated by commas or semicolons, with "*" or a missing
    // device matching anything. In "AKIDA//NSoC/extra" the empty part is skipped and the third is
    // ignored, which leaves AKIDA/NSoC. The lists "/" and "" contain no usable entry and so admit
    // nothing.
    const struct {
        const char* agent;
        const char* device;
        const char* list;
        bool admitted;
    } cases[] = {
        {"RKNN", "RK3588", "RKNN", true},                  // agent alone: any device
        {"RKNN", "anything", "RKNN", true},
        {"DEEPX", "RK3588", "*/RK3588", true},             // any agent with that device
        {"DEEPX", "M1A", "*/RK3588", false},
        {"DEEPX", "NPU", "RKNN/RK3588; DEEPX/M1A", false},
        {"DEEPX", "M1A", "RKNN/RK3588; DEEPX/M1A", true},
        {"AKIDA", "NSoC", "RKNN/RK3588,AKIDA/*", true},    // comma and "*" device
        {"AKIDA", "NSoC", "  RKNN ,, ;AKIDA//NSoC/extra", true},  // empty entries and parts skipped
        {"rknn", "RK3588", "RKNN/RK3588", false},          // names compare with case
        {"Q3V", "CPU", "*", true},
        {"Q3V", "CPU", "/", false},
        {"Q3V", "CPU", "", false},
    };
    for (const auto& c : cases) {
        // This overload reports a refusal as a pair of empty strings and does not raise; the
        // overload that takes a document does raise.
        const Pair expected = c.admitted ? Pair(c.agent, c.device) : Pair("", "");
        EXPECT_EQ(Helper::deviceTypeValidate(c.agent, c.device, c.list), expected)
            << c.agent << "/" << c.device << " against '" << c.list << "'";
    }
}

TEST(ProcessorHelper, DocumentDeviceChoiceWithDefaults)
{
    // Neither agent nor device is given, which selects Q3V/CPU.
    const json absent = deviceDocument(json::object());
    EXPECT_EQ(Helper::deviceTypeValidate(KZ::ModelParamsReadAccess(absent)), Pair("Q3V", "CPU"));

    const json unlisted = deviceDocument({{"RuntimeAgent", "RKNN"}, {"DeviceType", "RK3588"}});
    EXPECT_EQ(Helper::deviceTypeValidate(KZ::ModelParamsReadAccess(unlisted)), Pair("RKNN", "RK3588"));

    // An empty list in the document counts as no restriction. This differs from the overload with
    // three strings, where an empty list refuses every device.
    const json empty_list =
        deviceDocument({{"RuntimeAgent", "RKNN"}, {"DeviceType", "X"}, {"SupportedDeviceTypes", ""}});
    EXPECT_EQ(Helper::deviceTypeValidate(KZ::ModelParamsReadAccess(empty_list)), Pair("RKNN", "X"));
}

TEST(ProcessorHelper, DocumentDeviceChoiceRefusedByItsListRaises)
{
    const json document = deviceDocument(
        {{"RuntimeAgent", "DEEPX"}, {"DeviceType", "NPU"}, {"SupportedDeviceTypes", "RKNN/RK3588; DEEPX/M1A"}});
    // The message repeats the list exactly as the document has it, separators included.
    kztest::expectKZError([&] { Helper::deviceTypeValidate(KZ::ModelParamsReadAccess(document)); },
                          KZ::ERR_INCORRECT_PARAMETER,
                          "Device type DEEPX/NPU is not supported by model /m/yolo.rknn. Supported device types are: "
                          "RKNN/RK3588; DEEPX/M1A");
}

TEST(ProcessorHelper, RefusalWithoutModelPathRaisesTheMissingParameterError)
{
    // The default device Q3V/CPU is not covered by "RKNN", so it is refused. Building the refusal
    // message then needs ModelPath, and the error about that missing parameter is the one the
    // caller sees.
    const json document = {{"DEVICE", json::array({{{"SupportedDeviceTypes", "RKNN"}}})}};
    kztest::expectKZError([&] { Helper::deviceTypeValidate(KZ::ModelParamsReadAccess(document)); },
                          KZ::ERR_INCORRECT_PARAMETER,
                          "parameter 'ModelPath' in section 'MODEL_PARAMETERS[ 0 ]' is missing");
}

TEST(ProcessorHelper, CacheKeyHashesTheModelSectionAndTheChecksum)
{
    const json base = {{"ConfigVersion", 11},
                       {"Checksum", "abc"},
                       {"DEVICE", json::array({{{"RuntimeAgent", "RKNN"}, {"DeviceType", "RK3588"}}})},
                       {"PRE_PROCESS", json::array({{{"InputType", "Tensor"}}})},
                       {"MODEL_PARAMETERS", json::array({{{"ModelPath", "/m/yolo.rknn"}, {"ModelQuantEn", true}}})},
                       {"POST_PROCESS", json::array({{{"OutputPostprocessType", "None"}}})}};
    // The default mask 0x3 lets most checks vary the document alone; the mask is part of the key,
    // so 0x1 gives a different one.
    const auto keyOf = [](const json& document, uint64_t mask = 0x3) {
        return Helper::keyParamsDeduce(KZ::ModelParamsReadAccess(document), mask);
    };
    const KZ::CoreAgentCache::CacheKey key = keyOf(base);
    EXPECT_EQ(key.m_runtime_agent, "RKNN");
    EXPECT_EQ(key.m_device_name, "RK3588");
    EXPECT_EQ(key.m_device_mask, 0x3u);
    EXPECT_EQ(keyOf(base), key);  // deterministic
    EXPECT_NE(keyOf(base, 0x1), key);

    // Changes outside the model section and the checksum must not change the key, so documents
    // that differ only in their processing steps or version get the same one.
    json other_sections = base;
    other_sections["POST_PROCESS"][0]["OutputPostprocessType"] = "Null";
    other_sections["PRE_PROCESS"][0]["InputShape"] = {4};
    other_sections["ConfigVersion"] = 10;
    EXPECT_EQ(keyOf(other_sections), key);

    json checksum = base;
    checksum["Checksum"] = "abd";
    EXPECT_NE(keyOf(checksum).m_hash, key.m_hash);
    // A missing checksum also counts as a difference from "abc", not as a match for any checksum.
    json no_checksum = base;
    no_checksum.erase("Checksum");
    EXPECT_NE(keyOf(no_checksum).m_hash, key.m_hash);
    json model_member = base;
    model_member["MODEL_PARAMETERS"][0]["ModelQuantEn"] = false;
    EXPECT_NE(keyOf(model_member).m_hash, key.m_hash);
    json model_added = base;
    model_added["MODEL_PARAMETERS"][0]["ModelInputN"] = 1;
    EXPECT_NE(keyOf(model_added).m_hash, key.m_hash);

    // No model section: the key is still made; acquiring an agent fails later.
    const json no_model = {{"DEVICE", json::array({{{"RuntimeAgent", "RKNN"}}})}};
    EXPECT_EQ(keyOf(no_model).m_runtime_agent, "RKNN");

    // The key cannot be derived for a refused device: the document asks for RKNN while its list
    // admits only DEEPX.
    json refused = base;
    refused["DEVICE"][0]["SupportedDeviceTypes"] = "DEEPX";
    kztest::expectKZError([&] { keyOf(refused); }, KZ::ERR_INCORRECT_PARAMETER, "is not supported by model");
}

TEST(ProcessorHelper, ModelNameForMessages)
{
    // A CloudModelName that is not empty wins and is used whole, slashes included. Otherwise the
    // name is the file name of ModelPath without its last extension, so "/m/yolo.v8.rknn" gives
    // "yolo.v8". Whatever cannot be read gives an empty name, because this text goes into messages
    // about other errors.
    const struct {
        json document;
        const char* name;
    } cases[] = {
        {{{"MODEL_PARAMETERS", json::array({{{"ModelPath", "/m/yolo.v8.rknn"}}})}}, "yolo.v8"},
        {{{"CloudModelName", "org/zoo/best"}, {"MODEL_PARAMETERS", json::array({{{"ModelPath", "/m/yolo.rknn"}}})}},
         "org/zoo/best"},
        {{{"CloudModelName", ""}, {"MODEL_PARAMETERS", json::array({{{"ModelPath", "models/a.bin"}}})}}, "a"},
        {{{"MODEL_PARAMETERS", json::array({{{"ModelPath", ""}}})}}, ""},
        {json::object(), ""},
        {{{"MODEL_PARAMETERS", json::array({{{"ModelPath", 17}}})}}, ""},  // unreadable: never raises
        {json::array(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Helper::modelNameDeduce(KZ::ModelParamsReadAccess(c.document)), c.name) << c.document.dump();
    }
}

TEST(ProcessorHelper, ErrorResultNamesTheModel)
{
    const json document = {{"MODEL_PARAMETERS", json::array({{{"ModelPath", "/m/yolo.rknn"}}})}};
    const KZ::ModelParamsReadAccess params(document);
    const struct {
        const char* message;
        // May be null, in which case the message is left as it is and no model is named.
        const KZ::ModelParamsReadAccess* params;
        const char* text;
    } cases[] = {
        {"boom", &params, "boom\nWhen running model 'yolo'"},
        {"boom\n", &params, "boom\nWhen running model 'yolo'"},
        {"", &params, "\nWhen running model 'yolo'"},
        {"boom", nullptr, "boom"},
    };
    for (const auto& c : cases) {
        // A line break is added only if the message does not already end in one, so "boom" and
        // "boom\n" give the same text. An empty message gets one too and then starts with it.
        const json result = Helper::errorCreate(c.message, c.params);
        EXPECT_EQ(result, (json{{"success", false}, {"msg", c.text}}));
        EXPECT_EQ(KZ::JsonHelper::errorCheck(result, "", false), c.text);
    }
}

TEST(ProcessorHelper, TimingDataIsEmbeddedIntoObjectsAndFirstArrayElements)
{
    const json timing = {{Helper::TAG_INFERENCE_DURATION, 1.5}, {Helper::TAG_INPUT_FRAME_SIZE, 12}};
    // An object gets a Timing member, which replaces an existing one. In an array only the first
    // element is extended, and only if it is an object; an empty array receives a new element for
    // it. Other kinds of result have no place for the data and stay unchanged.
    const struct {
        json result;
        json expected;
    } cases[] = {
        {json::array(), json::array({{{"Timing", timing}}})},
        {json::array({1, 2}), json::array({1, 2})},
        {json::array({{{"a", 1}}, {{"b", 2}}}), json::array({{{"a", 1}, {"Timing", timing}}, {{"b", 2}}})},
        {json{{"a", 1}, {"Timing", "old"}}, json{{"a", 1}, {"Timing", timing}}},
        {json(), json()},
        {json("text"), json("text")},
        {json(3), json(3)},
        {json::binary({1, 2}), json::binary({1, 2})},
    };
    for (const auto& c : cases) {
        // The helper changes its argument in place, so it works on a copy and the untouched case
        // can be printed on failure.
        json result = c.result;
        Helper::timingDataEmbed(timing, result);
        EXPECT_EQ(result, c.expected) << c.result.dump();
    }
}

TEST(ProcessorHelper, TimingKeys)
{
    // The texts are written out here so that a changed key fails the test, even where the code
    // itself uses the constants throughout.
    EXPECT_STREQ(Helper::TAG_TIMING, "Timing");
    EXPECT_STREQ(Helper::TAG_INPUT_FRAME_SIZE, "CoreInputFrameSize_bytes");
    EXPECT_STREQ(Helper::TAG_PREPROCESS_DURATION, "CorePreprocessDuration_ms");
    EXPECT_STREQ(Helper::TAG_INFERENCE_DURATION, "CoreInferenceDuration_ms");
    EXPECT_STREQ(Helper::TAG_POSTPROCESS_DURATION, "CorePostprocessDuration_ms");
    // Processors and agents write the inference time under one key.
    EXPECT_EQ(KZ::RuntimeAgentIf::TAG_INFERENCE_DURATION, Helper::TAG_INFERENCE_DURATION);
}

TEST(ProcessorHelper, BuildsPreAndPostProcessorsFromTheDocument)
{
    const json document = {
        {"PRE_PROCESS", json::array({{{"InputType", "Tensor"}, {"InputShape", {2}}, {"InputRawDataType", "KZ_INT8"}}})},
        {"POST_PROCESS", json::array({{{"OutputPostprocessType", "Null"}}})}};
    const KZ::ModelParamsReadAccess params(document);
    auto preprocessor = Helper::preprocessorCreateAndConfigure(params);
    auto postprocessor = Helper::postprocessorCreateAndConfigure(params);
    ASSERT_TRUE(preprocessor && postprocessor);

    KZ::BasicTensorVector frame;
    // The tensor says KZ_UINT8 but the document says KZ_INT8. Both take one byte per element, so
    // two elements fit, and the output has the type from the document.
    frame.emplace_back(0, "", KZ::BasicTensor::shape_t{2}, KZ_UINT8);
    KZ::BasicTensorVector inputs = preprocessor->forward(std::move(frame));
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].dataTypeGet(), KZ_INT8);
    // The inputs hold one tensor, so the empty array comes from the "Null" type and not from a
    // lack of data.
    EXPECT_EQ(postprocessor->forward(inputs), json::array());

    const json bad = {{"PRE_PROCESS", json::array({{{"InputType", "Video"}}})}};
    // An unknown input type is raised by the creating helper itself, with the same message as
    // constructing KZ::Preprocess directly.
    kztest::expectKZError([&] { Helper::preprocessorCreateAndConfigure(KZ::ModelParamsReadAccess(bad)); },
                          KZ::ERR_INCORRECT_PARAMETER, "Preprocessor: unknown input type 'Video'");
}

}  // namespace
