// The RKNN plug-in driven by the core: loaded from beside the test executable
// for the chip this executable is built for (KZ_RKNN_TEST_CHIP), frames come
// back in order through the in-process runtime with the outputs of the
// stand-in's computation, and a failing frame fails alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/kz_core_runtime.h"
#include "tests/processors/processor_test_support.h"
#include "tests/rknn/rknn_test_support.h"
#include "tests/runtime/runtime_test_support.h"

namespace {

using kzrknn::json;
using ::testing::HasSubstr;

// The host of this process: the chip in its device tree, the stand-in as the
// installed library; only the RKNN plug-in is loaded.
class ChipHost : public ::testing::Environment {
public:
    void SetUp() override
    {
        host = std::make_unique<kzrknn::TempDir>();
        host->write("/proc/device-tree/model", std::string("Rockchip ") + KZ_RKNN_TEST_CHIP + " board");
        ::setenv("KZ_PLUGIN_SYSROOT", host->path().c_str(), 1);
        ::setenv("KZ_PLUGINS_ALLOWED", "rknn_plugin", 1);
    }
    void TearDown() override { host.reset(); }

    std::unique_ptr<kzrknn::TempDir> host;
};
::testing::Environment* const chip_host = ::testing::AddGlobalTestEnvironment(new ChipHost);

constexpr uint32_t frame_bytes = kzptest::numbered_frame_bytes;

class RknnThroughCore : public ::testing::Test {
protected:
    RknnThroughCore()
    {
        kzrknn::scenarioSet();
        const json model = {{"inputs", json::array({kzrknn::tensor({1, frame_bytes}, "uint8")})},
                            {"outputs",
                             {kzrknn::tensor({1, frame_bytes}, "uint8", {{"name", "bytes"}}),
                              kzrknn::tensor({frame_bytes}, "float16", {{"name", "halves"}})}},
                            {"fail_input_prefix", "KZFAIL"}};
        model_path = files.write("model.rknn", model.dump());
    }

    json document() const
    {
        return kzptest::rawTensorModel({{"RuntimeAgent", "RKNN"}, {"DeviceType", KZ_RKNN_TEST_CHIP}}, false,
                                       model_path);
    }

    kzrknn::TempDir files;
    std::string model_path;
};

std::vector<double> valuesOf(const std::string& text)
{
    return std::vector<double>(text.begin(), text.end());
}

std::string frameText(int frame)
{
    char text[16];
    std::snprintf(text, sizeof(text), "frame%03d", frame % 1000);
    return text;
}

// Whether the result holds the two outputs of the frame's computation.
::testing::AssertionResult outputsMatch(const json& result, const std::string& text)
{
    if (!result.is_array() || result.size() != 2) {
        return ::testing::AssertionFailure() << "not two tensors: " << result.dump();
    }
    const std::vector<double> x = valuesOf(text);
    const json& bytes = result[0];
    const json& halves = result[1];
    if (bytes.at("name") != "bytes" || bytes.at("type") != "KZ_UINT8" || halves.at("name") != "halves" ||
        halves.at("type") != "KZ_FLT") {
        return ::testing::AssertionFailure() << "names or types: " << result.dump();
    }
    const std::vector<uint8_t>& byte_data = bytes.at("data").get_binary();
    const std::vector<uint8_t>& half_data = halves.at("data").get_binary();
    if (byte_data.size() != frame_bytes || half_data.size() != frame_bytes * sizeof(float)) {
        return ::testing::AssertionFailure() << "sizes " << byte_data.size() << " " << half_data.size();
    }
    for (size_t j = 0; j < frame_bytes; ++j) {
        float half;
        std::memcpy(&half, half_data.data() + j * sizeof(float), sizeof half);
        // Second output: x * 2 + j, at most 2 * 255 + 7, exact in half precision.
        if (byte_data[j] != kzrknn::computedByte(x, 0, j) || double(half) != kzrknn::computed(x, 1, j)) {
            return ::testing::AssertionFailure() << "element " << j << " of " << result.dump();
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(RknnThroughCore, FramesComeBackInOrderWithTheComputedOutputs)
{
    constexpr int frames = 40;
    kzrt::ResultLog log;
    {
        KZ::CoreRuntimeAsync runtime(document().dump(), log.callback(), 0, 20000.0, false);
        for (int frame = 0; frame < frames; ++frame) {
            KZ::BasicTensorVector inputs = kzptest::textFrame({frameText(frame)});
            ASSERT_TRUE(runtime.predict(inputs, "frame " + std::to_string(frame)));
        }
        runtime.wait();
    }
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), size_t(frames));
    for (int frame = 0; frame < frames; ++frame) {
        EXPECT_EQ(entries[size_t(frame)].info, "frame " + std::to_string(frame));
        EXPECT_TRUE(outputsMatch(entries[size_t(frame)].result, frameText(frame))) << frame;
    }
    // One load, with one context per core of the chip.
    const int64_t cores = std::string(KZ_RKNN_TEST_CHIP) == "RK3588" ? 3 : 1;
    EXPECT_EQ(kzrknn::calls("rknn_init"), 1);
    EXPECT_EQ(kzrknn::calls("rknn_dup_context"), cores - 1);
    EXPECT_EQ(kzrknn::calls("rknn_run"), frames);
}

TEST_F(RknnThroughCore, AFailingFrameFailsAloneWithTheCodesText)
{
    kzrt::ResultLog log;
    {
        KZ::CoreRuntimeAsync runtime(document().dump(), log.callback(), 0, 20000.0, false);
        {
            // The runtime takes no frame after its first error result: every
            // run waits until all three frames are in.
            const kzrknn::LatchHeld latch;
            for (const std::string& text : {frameText(0), std::string("KZFAIL01"), frameText(2)}) {
                KZ::BasicTensorVector inputs = kzptest::textFrame({text});
                ASSERT_TRUE(runtime.predict(inputs, text));
            }
        }
        runtime.wait();
    }
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(outputsMatch(entries[0].result, frameText(0)));
    EXPECT_TRUE(outputsMatch(entries[2].result, frameText(2)));
    const json& failed = entries[1].result;
    ASSERT_TRUE(failed.is_object()) << failed.dump();
    EXPECT_EQ(failed.value("success", true), false);
    EXPECT_THAT(failed.value("msg", std::string()),
                HasSubstr("RKNN runtime error: run(): rknn_run() failed: RKNN_ERR_INPUT_INVALID: Invalid input."));
}

}  // namespace
