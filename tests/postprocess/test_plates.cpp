#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_detection_plates.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

// The combined classes reach one detection base: the conversion would be
// ambiguous with two copies.
static_assert(std::is_convertible_v<KZ::DetectionPostprocessYoloPlates*, KZ::DetectionPostprocessBaseIf*>);
static_assert(std::is_convertible_v<KZ::DetectionPostprocessYoloV8Plates*, KZ::DetectionPostprocessBaseIf*>);

struct Character {
    float left;    // left edge in pixels
    int class_id;
    float score;
};

constexpr int kClasses = 13;

// One concatenated YOLOv8 output [1, 4 + C, N]: per character a 10 x 20 box
// at its left edge and one class probability.
KZ::BasicTensorVector platesFrame(const std::vector<Character>& characters)
{
    const uint64_t n = characters.size();
    const uint64_t channels = 4 + kClasses;
    std::vector<float> values(channels * n, 0.0f);
    for (uint64_t a = 0; a < n; ++a) {
        const Character& c = characters[a];
        values[0 * n + a] = c.left + 5.0f;
        values[1 * n + a] = 30.0f;
        values[2 * n + a] = 10.0f;
        values[3 * n + a] = 20.0f;
        values[(4 + static_cast<uint64_t>(c.class_id)) * n + a] = c.score;
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output", {1, channels, n}, values));
    return frame;
}

json platesDocument(const std::string& type = "DetectionYoloV8Plates", const json& post = json::object())
{
    json entry = {{"OutputConfThreshold", 0.3},
                  {"LabelsPath", kztest::labelFileWrite("plate_labels.json", {{"0", "7"}, {"1", "A"}, {"2", "B"}})}};
    entry.update(post);
    return kztest::detectionDocument(type, 640, 640, kClasses, entry);
}

json read(const std::vector<Character>& characters)
{
    KZ::BasicTensorVector frame = platesFrame(characters);
    return kztest::factoryForward(platesDocument(), frame);
}

TEST(PlateReading, CharactersAreJoinedFromLeftToRight)
{
    const json result = read({{10, 0, 0.9f}, {50, 1, 0.9f}, {30, 2, 0.9f}});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["label"], "7BA");
    EXPECT_FALSE(result[0].contains("bbox"));
    EXPECT_FALSE(result[0].contains("category_id"));
    // Equal left edges are joined in label order.
    EXPECT_EQ(read({{10, 2, 0.9f}, {10, 1, 0.8f}})[0]["label"], "AB");
    // A class without a label contributes its decimal id.
    EXPECT_EQ(read({{10, 0, 0.9f}, {30, 12, 0.9f}})[0]["label"], "712");
}

TEST(PlateReading, ConfidenceIsTheGeometricMeanOfTheScores)
{
    const json two = read({{10, 0, 0.9f}, {50, 1, 0.4f}});
    EXPECT_NEAR(two[0]["score"].get<double>(), std::sqrt(static_cast<double>(0.9f) * 0.4f), 1e-9);
    EXPECT_NEAR(two[0]["score"].get<double>(), 0.6, 1e-6);
    const json one = read({{10, 0, 0.7f}});
    EXPECT_NEAR(one[0]["score"].get<double>(), 0.7, 1e-6);
}

TEST(PlateReading, NoCharacterGivesAnEmptyReading)
{
    const json result = read({{10, 0, 0.1f}});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["label"], "");
    EXPECT_TRUE(result[0]["score"].is_number_integer());
    EXPECT_EQ(result[0]["score"], 0);
}

TEST(PlateReading, AnchorYoloDecoderReadsPlatesToo)
{
    // One head of 2 x 2 cells (stride 32 on 64 x 64), three anchors each.
    const uint64_t row_length = 5 + kClasses;
    std::vector<float> rows(12 * row_length, -20.0f);
    const auto character = [&](uint64_t row, int class_id) {
        float* r = rows.data() + row * row_length;
        r[0] = r[1] = r[2] = r[3] = 0.0f;
        r[4] = 10.0f;  // objectness close to 1
        r[5 + class_id] = 10.0f;
    };
    character(3 * 1, 1);  // cell x 1: the right one
    character(0, 0);      // cell x 0: the left one
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "head", {1, 12, row_length}, rows));
    const json anchors = {{{10, 10}, {10, 10}, {10, 10}}};
    const json document =
        kztest::detectionDocument("DetectionYoloPlates", 64, 64, kClasses,
                                  {{"OutputYoloStrides", {32}}, {"OutputYoloAnchors", anchors},
                                   {"LabelsPath", kztest::labelFileWrite("yolo_plate_labels.json", {{"0", "7"}, {"1", "A"}})}});
    const json result = kztest::factoryForward(document, frame);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["label"], "7A");
}

}  // namespace
