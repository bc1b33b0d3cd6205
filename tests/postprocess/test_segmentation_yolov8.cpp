#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_segmentation_yolov8.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/segmentation_yolov8_test_helpers.h"

namespace {

using KZ::json;
using Box = KZ::NMS::BoxCornerEnc;
using Seg = KZ::SegmentationPostprocessYoloV8;
using kztest::SegModel;

std::unique_ptr<Seg> segMake(const json& document)
{
    std::unique_ptr<KZ::Postprocess> made = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document));
    auto* seg = dynamic_cast<Seg*>(made.get());
    if (seg == nullptr) {
        throw std::runtime_error("the factory must make the segmentation post-processor");
    }
    made.release();
    return std::unique_ptr<Seg>(seg);
}

json forward(const json& document, KZ::BasicTensorVector frame)
{
    return segMake(document)->forward(frame);
}

std::vector<float> coefficientRow(uint64_t channels, uint64_t channel, float value)
{
    std::vector<float> row(channels, 0.0f);
    row[channel] = value;
    return row;
}

// Every prototype pixel's channel 0 set by a function of the grid cell.
void protoFill(SegModel& model, const std::function<float(uint64_t, uint64_t)>& value)
{
    const uint64_t rows = model.protoPixels() / model.protoColumns();
    for (uint64_t y = 0; y < rows; ++y) {
        for (uint64_t x = 0; x < model.protoColumns(); ++x) {
            model.protoAt(y, x, 0) = value(y, x);
        }
    }
}

bool allEqual(const std::vector<uint8_t>& mask, uint8_t value)
{
    return std::all_of(mask.begin(), mask.end(), [value](uint8_t b) { return b == value; });
}

// ---- run-length encoding ----

struct RleCase {
    const char* name;
    int width;
    int height;
    std::vector<uint8_t> mask;
    std::vector<uint32_t> values;
    std::vector<uint32_t> lengths;
};

TEST(SegYoloV8Rle, PartCasesDecodeToTheirRuns)
{
    const std::vector<RleCase> cases = {
        {"worked example", 3, 2, {0, 0, 1, 1, 1, 0}, {0, 1, 0}, {2, 3, 1}},
        {"one pixel", 1, 1, {1}, {1}, {1}},
        {"all zeros", 5, 3, std::vector<uint8_t>(15, 0), {0}, {15}},
        {"top-left one", 2, 2, {1, 0, 0, 0}, {1, 0}, {1, 3}},
        {"run across a row end", 4, 2, {1, 1, 1, 1, 1, 0, 0, 0}, {1, 0}, {5, 3}},
    };
    for (const RleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Box box{7.0f, 4.0f, 7.0f + c.height, 4.0f + c.width};
        const json object = Seg::rle(c.mask, box);
        EXPECT_EQ(object.at("width"), c.width);
        EXPECT_EQ(object.at("height"), c.height);
        EXPECT_EQ(object.at("x_min"), 4);
        EXPECT_EQ(object.at("y_min"), 7);
        const kztest::Runs runs = kztest::runsDecode(object.at("data").get<std::string>());
        EXPECT_EQ(runs.values, c.values);
        EXPECT_EQ(runs.lengths, c.lengths);
        EXPECT_EQ(kztest::maskDecode(object), c.mask);
    }
}

TEST(SegYoloV8Rle, WorkedExampleHasTheTwentyFourBytes)
{
    const json object = Seg::rle({0, 0, 1, 1, 1, 0}, Box{0, 0, 2, 3});
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(kztest::base64Decode(object.at("data").get<std::string>()), expected);
}

TEST(SegYoloV8Rle, RandomMasksDecodeBitForBit)
{
    std::mt19937 rng(27);
    for (int trial = 0; trial < 200; ++trial) {
        const int width = std::uniform_int_distribution<int>(1, 60)(rng);
        const int height = std::uniform_int_distribution<int>(1, 60)(rng);
        const double density = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        std::bernoulli_distribution bit(density);
        std::vector<uint8_t> mask(static_cast<size_t>(width * height));
        for (uint8_t& b : mask) {
            b = bit(rng) ? 1 : 0;
        }
        const json object = Seg::rle(mask, Box{3.0f, 9.0f, 3.0f + height, 9.0f + width});
        ASSERT_EQ(kztest::maskDecode(object), mask) << width << "x" << height;
    }
}

TEST(SegYoloV8Rle, EmptyMaskHasEmptyDataAndItsBox)
{
    const json object = Seg::rle({}, Box{21.0f, 11.0f, 21.0f, 51.0f});
    EXPECT_EQ(object, (json{{"data", ""}, {"height", 0}, {"width", 40}, {"x_min", 11}, {"y_min", 21}}));
}

TEST(SegYoloV8Rle, MaskOfTheWrongSizeIsRefused)
{
    kztest::expectKZError([] { Seg::rle({1, 0, 1}, Box{0, 0, 2, 2}); }, KZ::ERR_INCONSISTENT_DATA,
                          "a mask of 3 bytes for a box of 2x2 pixels");
    kztest::expectKZError([] { Seg::rle({1}, Box{0, std::nanf(""), 1, 1}); }, KZ::ERR_INCORRECT_VALUE,
                          "is not a model-input pixel");
}

// ---- outputs ----

TEST(SegYoloV8Inputs, OutputsFoundByShapeInAnyOrder)
{
    const SegModel model;
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {7, 3, 9, 0, 6, 5, 1, 8, 2, 4}};
    auto seg = segMake(kztest::segDocument());
    for (const auto& order : orders) {
        KZ::BasicTensorVector frame = model.frame(order);
        Seg::TensorList masks(3, nullptr);
        const KZ::BasicTensor* proto = nullptr;
        seg->findPostprocessorMasksAndProtoInputs(frame, masks, proto);
        ASSERT_NE(proto, nullptr);
        EXPECT_EQ(proto->m_id, 109);
        EXPECT_EQ(proto->m_shape[1], 25600u);
        for (int head = 0; head < 3; ++head) {
            ASSERT_NE(masks[head], nullptr);
            EXPECT_EQ(masks[head]->m_id, 106 + head);
        }
    }
}

TEST(SegYoloV8Inputs, OutputsNamedByPostProcessorInputs)
{
    SegModel model;
    model.detect(1, 20, 20, 0, 5.0f, {2, 2, 2, 2}, coefficientRow(32, 0, 10.0f));
    protoFill(model, [](uint64_t, uint64_t) { return 1.0f; });
    // 32 classes would be taken for mask rows by shape; named by id they are not.
    SegModel many_classes = model;
    many_classes.classes = 32;
    for (int head = 0; head < 3; ++head) {
        many_classes.cls[head].assign(model.cells(head) * 32, -20.0f);
    }
    many_classes.cls[1][(20 * 40 + 20) * 32 + 31] = 5.0f;
    for (const SegModel* m : {&model, &many_classes}) {
        SCOPED_TRACE(m->classes);
        const json result = forward(kztest::segDocument(640, 640, {{"PostProcessorInputs", kztest::allInputIds()}},
                                                        m->classes),
                                    m->frame());
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].at("category_id"), m->classes == 32 ? 31 : 0);
        EXPECT_TRUE(allEqual(kztest::maskDecode(result[0].at("mask")), 1));
    }
}

TEST(SegYoloV8Inputs, StructuralErrors)
{
    const SegModel model;
    KZ::BasicTensorVector nine = model.frame();
    nine.pop_back();
    kztest::expectKZError([&] { forward(kztest::segDocument(), std::move(nine)); }, KZ::ERR_INCONSISTENT_DATA,
                          "YOLOv8 Segmentation postprocessor expects 10 inputs, but model produces 9");
    kztest::expectKZError(
        [&] { forward(kztest::segDocument(640, 640, {{"PostProcessorInputs", {100, 101, 102}}}), model.frame()); },
        KZ::ERR_INCORRECT_VALUE,
        "YOLOv8 Segmentation postprocessor expects 10 inputs, but number specified in model JSON parameters is 3");
    SegModel many_classes;
    many_classes.classes = 32;
    kztest::expectKZError([&] { forward(kztest::segDocument(640, 640, json::object(), 32), many_classes.frame()); },
                          KZ::ERR_EXECUTION_FAILED, "PostProcessorInputs must be specified when OutputNumClasses = 32");
    kztest::expectKZError([&] { forward(kztest::segDocument(640, 640, json::object(), 32), many_classes.frame()); },
                          KZ::ERR_EXECUTION_FAILED,
                          "m_OutputNumClasses != expected_shape_2 || !m_PostProcessorInputs.empty()");
    const SegModel no_masks(640, 640, 16);
    kztest::expectKZError([&] { forward(kztest::segDocument(), no_masks.frame()); }, KZ::ERR_INCORRECT_VALUE,
                          "No output tensors found for masks");
}

// Inputs that would make the decoder read past a buffer or divide by zero.
TEST(SegYoloV8Inputs, UnsoundInputsRaiseErrors)
{
    const SegModel model;
    const json named = kztest::segDocument(640, 640, {{"PostProcessorInputs", kztest::allInputIds()}});
    const auto replaced = [&](int role, KZ::BasicTensor tensor) {
        KZ::BasicTensorVector frame = model.frame({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        tensor.m_id = 100 + role;
        frame[static_cast<size_t>(role)] = std::move(tensor);
        return frame;
    };
    KZ::BasicTensor unquantised = kztest::tensorOf<uint8_t>(0, "proto", {1, 25600, 32}, {});
    unquantised.m_quant_params.m_scales.clear();
    json no_image = kztest::segDocument();
    no_image["PRE_PROCESS"][0]["InputType"] = "Tensor";
    const SegModel eight_bins(640, 640, 32, 8);
    json ids_swapped = named;
    ids_swapped["POST_PROCESS"][0]["PostProcessorInputs"] = {100, 101, 102, 103, 104, 105, 107, 106, 108, 109};
    json id_missing = named;
    id_missing["POST_PROCESS"][0]["PostProcessorInputs"][9] = 999;
    struct Case {
        const char* name;
        json document;
        KZ::BasicTensorVector frame;
        KZ::KZErrorID id;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({"coefficient count other than C", named,
                     replaced(9, kztest::tensorOf<float>(0, "proto", {1, 25600, 16}, {})), KZ::ERR_INCONSISTENT_DATA,
                     "has 32 coefficients per row, but the prototypes have 16 per pixel"});
    cases.push_back({"no image input, so no model input size", no_image, model.frame(), KZ::ERR_INCORRECT_VALUE,
                     "the model input is 0x0 pixels"});
    cases.push_back({"prototype grid of no rows", named,
                     replaced(9, kztest::tensorOf<float>(0, "proto", {1, 0, 32}, {})), KZ::ERR_INCONSISTENT_DATA,
                     "0 prototype pixels give a grid of 0x0"});
    cases.push_back({"entry naming no tensor", id_missing, model.frame(), KZ::ERR_INCORRECT_VALUE,
                     "PostProcessorInputs entry 10 names tensor id 999"});
    cases.push_back({"coefficient rows other than the anchors", ids_swapped, model.frame(), KZ::ERR_INCONSISTENT_DATA,
                     "has 1600 rows, but head 0 has 6400 anchors"});
    cases.push_back({"seven outputs of last dimension 32",
                     kztest::segDocument(640, 640, {{"OutputYoloRegMax", 8}}), eight_bins.frame(), KZ::ERR_INCORRECT_VALUE,
                     "7 outputs have last dimension 32"});
    cases.push_back({"uint8 without quantisation", named, replaced(9, std::move(unquantised)),
                     KZ::ERR_INCONSISTENT_DATA, "is uint8 without quantisation parameters"});
    cases.push_back({"int8 prototypes", named, replaced(9, kztest::tensorOf<int8_t>(0, "proto", {1, 25600, 32}, {})),
                     KZ::ERR_NOT_SUPPORTED, "has element type KZ_INT8"});
    cases.push_back({"mixed coefficient types", named,
                     replaced(7, kztest::tensorOf<uint8_t>(0, "coef", {1, 1600, 32}, {}, 0.1, 3)),
                     KZ::ERR_NOT_SUPPORTED, "the coefficient outputs must share one type"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        kztest::expectKZError([&] { forward(c.document, std::move(c.frame)); }, c.id, c.text);
    }
}

TEST(SegYoloV8Inputs, CallersTensorsAreReshapedToThreeDimensions)
{
    const SegModel model;
    KZ::BasicTensorVector frame = model.frame({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    for (int head = 0; head < 3; ++head) {
        const uint64_t side = model.gridWidth(head);
        frame[head].m_shape = {1, side, side, 64};
        frame[3 + head].m_shape = {1, side, side, 2};
        frame[6 + head].m_shape = {1, side, side, 32};
    }
    frame[9].m_shape = {1, 160, 160, 32};
    auto seg = segMake(kztest::segDocument());
    EXPECT_EQ(seg->forward(frame), json::array());
    for (int role = 0; role < 10; ++role) {
        const uint64_t rows = role == 9 ? 25600 : model.cells(role % 3);
        const uint64_t last = role < 3 ? 64 : (role < 6 ? 2 : 32);
        EXPECT_EQ(frame[static_cast<size_t>(role)].m_shape, (KZ::BasicTensor::shape_t{1, rows, last})) << role;
    }
}

// ---- grid, regions, masks ----

TEST(SegYoloV8Masks, PrototypeGridFollowsTheInputAspect)
{
    EXPECT_EQ(segMake(kztest::segDocument(640, 640))->prototypeGridGet(25600), (std::pair<int32_t, int32_t>{160, 160}));
    EXPECT_EQ(segMake(kztest::segDocument(640, 384))->prototypeGridGet(15360), (std::pair<int32_t, int32_t>{96, 160}));
    kztest::expectKZError([] { segMake(kztest::segDocument(640, 640))->prototypeGridGet(0); },
                          KZ::ERR_INCONSISTENT_DATA, "0 prototype pixels give a grid of 0x0");
    kztest::expectKZError([] { segMake(kztest::segDocument(1, 640))->prototypeGridGet(1); },
                          KZ::ERR_INCONSISTENT_DATA, "give a grid of 25x0");
}

// Box 284..364 on both axes covers grid cells 71..90; the region reaches one
// cell further. Cells 70 and 91 (either axis) are certain, all others barely
// above 0.5: only with those cells do the edge pixels pass 0.5.
TEST(SegYoloV8Masks, RegionIsOneCellWiderThanTheBox)
{
    SegModel model;
    model.detect(0, 40, 40, 0, 5.0f, {5, 5, 5, 5}, coefficientRow(32, 0, 1.0f));
    protoFill(model, [](uint64_t y, uint64_t x) { return (x == 70 || x == 91 || y == 70 || y == 91) ? 10.0f : 0.2f; });
    const json result = forward(kztest::segDocument(), model.frame());
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].at("bbox"), (json{284.0, 284.0, 364.0, 364.0}));
    const json& mask = result[0].at("mask");
    EXPECT_EQ(mask.at("x_min"), 284);
    EXPECT_EQ(mask.at("y_min"), 284);
    EXPECT_EQ(mask.at("width"), 80);
    EXPECT_EQ(mask.at("height"), 80);
    EXPECT_TRUE(allEqual(kztest::maskDecode(mask), 1));
}

TEST(SegYoloV8Masks, BoxesAtTheEdgesAreClampedToGridAndInput)
{
    SegModel model;
    model.detect(0, 0, 0, 0, 5.0f, {5, 5, 5, 5}, coefficientRow(32, 0, 10.0f));
    model.detect(0, 79, 79, 1, 5.0f, {5, 5, 5, 5}, coefficientRow(32, 0, 10.0f));
    protoFill(model, [](uint64_t, uint64_t) { return 1.0f; });
    json result = forward(kztest::segDocument(), model.frame());
    ASSERT_EQ(result.size(), 2u);
    std::sort(result.begin(), result.end(),
              [](const json& a, const json& b) { return a.at("category_id") < b.at("category_id"); });
    // (0.5 -+ 5) * 8 and (79.5 -+ 5) * 8.
    EXPECT_EQ(result[0].at("bbox"), (json{0.0, 0.0, 44.0, 44.0}));
    EXPECT_EQ(result[1].at("bbox"), (json{596.0, 596.0, 640.0, 640.0}));
    const json& low = result[0].at("mask");
    EXPECT_EQ(low, (json{{"data", low.at("data")}, {"height", 44}, {"width", 44}, {"x_min", 0}, {"y_min", 0}}));
    const json& high = result[1].at("mask");
    EXPECT_EQ(high, (json{{"data", high.at("data")}, {"height", 44}, {"width", 44}, {"x_min", 596}, {"y_min", 596}}));
    EXPECT_TRUE(allEqual(kztest::maskDecode(low), 1));
    EXPECT_TRUE(allEqual(kztest::maskDecode(high), 1));
}

// Grid columns below 80 have logit 0, the others a certain object. Pixel x
// samples column (x + 0.5) / 4 - 0.5: x = 318, 319 lie a quarter and three
// eighths of the way to column 80 and stay 0 only when a logit of 0 counts 0.
TEST(SegYoloV8Masks, NonPositiveLogitGivesZero)
{
    SegModel model;
    model.detect(0, 40, 40, 0, 5.0f, {5, 5, 5, 5}, coefficientRow(32, 0, 1.0f));
    protoFill(model, [](uint64_t, uint64_t x) { return x < 80 ? 0.0f : 10.0f; });
    const json result = forward(kztest::segDocument(), model.frame());
    ASSERT_EQ(result.size(), 1u);
    const std::vector<uint8_t> mask = kztest::maskDecode(result[0].at("mask"));
    ASSERT_EQ(mask.size(), 80u * 80u);
    for (size_t i = 0; i < mask.size(); ++i) {
        const int x = 284 + static_cast<int>(i % 80);
        ASSERT_EQ(mask[i], x >= 320 ? 1 : 0) << "x " << x;
    }
}

TEST(SegYoloV8Masks, InterpolatedHalfGivesZero)
{
    auto seg = segMake(kztest::segDocument());
    std::vector<uint8_t> mask;
    seg->bilinearInterpolateMask(std::vector<float>(160 * 160, 0.5f), 160, 160, Box{3, 5, 19, 17}, mask);
    EXPECT_EQ(mask.size(), 16u * 12u);
    EXPECT_TRUE(allEqual(mask, 0));
    seg->bilinearInterpolateMask(std::vector<float>(160 * 160, std::nextafter(0.5f, 1.0f)), 160, 160,
                                 Box{3, 5, 19, 17}, mask);
    EXPECT_EQ(mask.size(), 16u * 12u);
    EXPECT_TRUE(allEqual(mask, 1));
    kztest::expectKZError(
        [&] { seg->bilinearInterpolateMask(std::vector<float>(100, 1.0f), 160, 160, Box{3, 5, 19, 17}, mask); },
        KZ::ERR_INCONSISTENT_DATA, "a grid of 160x160 with 100 probabilities");
}

TEST(SegYoloV8Masks, MaskBoxCornersAreRoundedUp)
{
    SegModel model;
    protoFill(model, [](uint64_t, uint64_t) { return 1.0f; });
    KZ::BasicTensorVector frame = model.frame();
    auto seg = segMake(kztest::segDocument());
    for (KZ::BasicTensor& tensor : frame) {
        KZ::DetectionPostprocessBaseIf::rowsReshape(tensor);
    }
    seg->inputDataProcess(frame);  // takes the frame's prototypes
    const std::vector<Box> boxes = {Box{20.7f, 10.2f, 80.1f, 50.5f}, Box{100.2f, 100.3f, 100.9f, 100.3f},
                                    Box{-5.0f, 600.0f, 30.0f, 700.0f}};
    std::vector<json> masks;
    seg->processMasks({coefficientRow(32, 0, 5.0f), coefficientRow(32, 0, 5.0f), coefficientRow(32, 0, 5.0f)}, boxes,
                      masks);
    ASSERT_EQ(masks.size(), 3u);
    EXPECT_EQ(masks[0], (json{{"data", masks[0].at("data")}, {"height", 60}, {"width", 40}, {"x_min", 11}, {"y_min", 21}}));
    EXPECT_TRUE(allEqual(kztest::maskDecode(masks[0]), 1));
    // Zero width after rounding: an empty mask with its box.
    EXPECT_EQ(masks[1], (json{{"data", ""}, {"height", 0}, {"width", 0}, {"x_min", 101}, {"y_min", 101}}));
    EXPECT_EQ(masks[2], (json{{"data", masks[2].at("data")}, {"height", 30}, {"width", 40}, {"x_min", 600}, {"y_min", 0}}));

    const json result = seg->resultsPrepare(boxes, {1, 0, 1}, {0.75f, 0.5f, 0.25f}, masks);
    ASSERT_EQ(result.size(), 3u);
    const std::vector<double> bbox = result[0].at("bbox").get<std::vector<double>>();
    EXPECT_EQ(bbox, (std::vector<double>{10.2f, 20.7f, 50.5f, 80.1f}));
    EXPECT_EQ(result[2].at("bbox"), (json{600.0, 0.0, 640.0, 30.0}));
    EXPECT_EQ(result[1].at("mask"), masks[1]);
    EXPECT_EQ(result[0].at("score"), 0.75);
    EXPECT_EQ(result[0].at("label"), "1");
    EXPECT_EQ(result[0].dump().find("\"bbox\""), 1u);
    const std::string text = result[0].dump();
    const std::vector<size_t> positions = {text.find("\"bbox\""), text.find("\"category_id\""), text.find("\"label\""),
                                           text.find("\"mask\""), text.find("\"score\"")};
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
    EXPECT_EQ(std::count(positions.begin(), positions.end(), std::string::npos), 0) << text;
}

TEST(SegYoloV8Masks, MasksNeedTheCurrentFramesPrototypes)
{
    SegModel model;
    auto seg = segMake(kztest::segDocument());
    KZ::BasicTensorVector frame = model.frame();
    EXPECT_EQ(seg->forward(frame), json::array());
    std::vector<json> masks;
    // forward has let go of the caller's prototypes.
    kztest::expectKZError([&] { seg->processMasks({coefficientRow(32, 0, 1.0f)}, {Box{0, 0, 8, 8}}, masks); },
                          KZ::ERR_INCORRECT_API_USAGE, "masks need the prototypes of the current frame");
}

// ---- whole frames ----

TEST(SegYoloV8Frames, NoCandidateGivesEmptyArray)
{
    const SegModel model;
    EXPECT_EQ(forward(kztest::segDocument(), model.frame()), json::array());
    EXPECT_EQ(forward(kztest::segDocument(640, 640, {{"UseRegularNMS", false}}), model.frame()), json::array());
}

// Two overlapping candidates of different classes (IoU 0.8): per-class
// suppression keeps both, class-agnostic suppression the better one. Each
// detection carries the coefficient row of its own candidate.
TEST(SegYoloV8Frames, RegularAndFastSuppressionKeepTheirCandidatesMasks)
{
    SegModel model;
    model.detect(0, 40, 40, 0, 5.0f, {5, 5, 5, 5}, coefficientRow(32, 3, 10.0f));
    model.detect(0, 40, 41, 1, 4.0f, {5, 5, 5, 5}, coefficientRow(32, 3, -10.0f));
    model.detect(2, 2, 15, 0, 3.0f, {1, 1, 1, 1}, coefficientRow(32, 3, 10.0f));
    for (uint64_t y = 0; y < 160; ++y) {
        for (uint64_t x = 0; x < 160; ++x) {
            model.protoAt(y, x, 3) = 1.0f;
        }
    }
    const json regular = forward(kztest::segDocument(), model.frame());
    ASSERT_EQ(regular.size(), 3u);
    const json fast = forward(kztest::segDocument(640, 640, {{"UseRegularNMS", false}}), model.frame());
    ASSERT_EQ(fast.size(), 2u);
    // Both lists come by score: the head-0 class-0 candidate first.
    for (const json* result : {&regular, &fast}) {
        EXPECT_EQ((*result)[0].at("bbox"), (json{284.0, 284.0, 364.0, 364.0}));
        EXPECT_TRUE(allEqual(kztest::maskDecode((*result)[0].at("mask")), 1));
    }
    EXPECT_EQ(regular[1].at("category_id"), 1);
    EXPECT_TRUE(allEqual(kztest::maskDecode(regular[1].at("mask")), 0));
    const json& far = regular[2];
    EXPECT_EQ(far.at("bbox"), (json{464.0, 48.0, 528.0, 112.0}));  // (15.5 -+ 1) * 32, (2.5 -+ 1) * 32
    EXPECT_EQ(fast[1], far);
    EXPECT_TRUE(allEqual(kztest::maskDecode(far.at("mask")), 1));
}

TEST(SegYoloV8Frames, QuantisedMasksEqualTheirDequantisedCopies)
{
    std::mt19937 rng(8);
    std::uniform_int_distribution<int> byte(0, 255);
    SegModel model;
    model.detect(0, 30, 50, 0, 5.0f, {4, 6, 7, 3}, {});
    model.detect(1, 10, 12, 1, 4.0f, {3, 2, 5, 6}, {});
    model.detect(2, 15, 3, 0, 6.0f, {2, 2, 3, 2}, {});
    const double proto_scale = 0.02;
    const int64_t proto_zero = 128;
    const double coef_scale = 0.05;
    const int64_t coef_zero = 120;
    std::vector<uint8_t> proto_q(model.proto.size());
    for (size_t i = 0; i < proto_q.size(); ++i) {
        proto_q[i] = static_cast<uint8_t>(byte(rng));
        model.proto[i] = static_cast<float>((proto_q[i] - static_cast<double>(proto_zero)) * proto_scale);
    }
    std::array<std::vector<uint8_t>, 3> coef_q;
    for (int head = 0; head < 3; ++head) {
        coef_q[head].resize(model.coef[head].size());
        for (size_t i = 0; i < coef_q[head].size(); ++i) {
            coef_q[head][i] = static_cast<uint8_t>(byte(rng));
            model.coef[head][i] = static_cast<float>((coef_q[head][i] - static_cast<double>(coef_zero)) * coef_scale);
        }
    }
    const std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    KZ::BasicTensorVector quantised = model.frame(order);
    for (int head = 0; head < 3; ++head) {
        quantised[6 + head] =
            kztest::tensorOf<uint8_t>(106 + head, "coef", {1, model.cells(head), 32}, coef_q[head], coef_scale, coef_zero);
    }
    quantised[9] = kztest::tensorOf<uint8_t>(109, "proto", {1, 25600, 32}, proto_q, proto_scale, proto_zero);

    auto seg = segMake(kztest::segDocument());
    const json from_bytes = seg->forward(quantised);
    KZ::BasicTensorVector floats = model.frame(order);
    const json from_floats = seg->forward(floats);
    ASSERT_EQ(from_bytes.size(), 3u);
    EXPECT_EQ(from_bytes, from_floats);
    bool mixed = false;
    for (const json& detection : from_bytes) {
        const std::vector<uint8_t> mask = kztest::maskDecode(detection.at("mask"));
        mixed = mixed || (!allEqual(mask, 0) && !allEqual(mask, 1));
    }
    EXPECT_TRUE(mixed) << "the random masks must hold both values";
}

}  // namespace
