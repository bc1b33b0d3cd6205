/*
 * Decodes small synthetic YOLOv8 outputs and checks the boxes, scores, cell indices and errors
 * that result. headAppend builds box and class tensor pairs for split heads, and concatenatedFrame
 * builds the single-tensor layout. A frame then goes through process, which calls the static
 * split-head decoder directly, through decode, which configures an object and then reshapes and
 * decodes, or through forward for the final JSON. Expected split-head boxes follow one rule: the
 * anchor is (column or row + offset) * stride, and each side lies its distance times the stride
 * away from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;
using Box = KZ::NMS::BoxCornerEnc;
using Yolo = KZ::DetectionPostprocessYoloV8;

// A float head: box rows of 4 * bins zeros, class rows of `channels` logits
// of -20 (never passing) except channel 0 of the given cells, set to +5.
struct HeadSpec {
    // Cells of the whole grid: 6400 is 80 x 80, which gives stride 8 on a 640 x 640 input.
    uint64_t cells;
    // Bins for each of the four sides, so 16 bins make 64 box channels. One bin makes 4 channels,
    // each holding the distance itself.
    int bins;
    int channels;
    // Indices counted row by row, so cell 81 of an 80-wide grid is column 1, row 1. headAppend
    // indexes with them unchecked, so each has to be below cells.
    std::vector<uint64_t> hits;
};

void headAppend(KZ::BasicTensorVector& frame, const HeadSpec& spec, int32_t box_id, int32_t cls_id)
{
    // Zeros mean different distances: with 16 bins the softmax is uniform and its mean over 0 to
    // 15 is 7.5 strides, while with one bin the distance is simply 0.
    frame.push_back(kztest::tensorOf<float>(box_id, "box", {1, spec.cells, 4 * static_cast<uint64_t>(spec.bins)}, {}));
    std::vector<float> classes(spec.cells * spec.channels, -20.0f);
    for (uint64_t cell : spec.hits) {
        // Channels of one cell are adjacent, so this is channel 0 of the cell. Its score is
        // sigmoid(5), about 0.993.
        classes[cell * spec.channels] = 5.0f;
    }
    frame.push_back(kztest::tensorOf<float>(cls_id, "cls", {1, spec.cells, static_cast<uint64_t>(spec.channels)}, classes));
}

// Each box takes one score per class, zeros included, so the scores of box i start at i * classes.
// The cells list is filled by process only and stays empty after decode.
struct Decoded {
    std::vector<Box> boxes;
    std::vector<float> scores;
    std::vector<std::vector<uint64_t>> cells;
};

// The defaults describe one class on a 640 x 640 input with anchors at cell centres, so a test
// sets only what it is about.
struct ProcessArgs {
    // A probability. It is turned into a logit before the comparison, unless sigmoid_on_cls says
    // that the class values are already scores.
    float threshold = 0.5f;
    int num_classes = 1;
    int width = 640;
    int height = 640;
    bool sigmoid_on_cls = false;
    int extra_channels = 0;
    float grid_offset = 0.5f;
    // Factors applied to the distances before the stride; empty leaves the distances as they are.
    std::vector<float> box_scales;
};

// The static split-head decoding of box / class tensor pairs.
Decoded process(const std::vector<const KZ::BasicTensor*>& boxes, const std::vector<const KZ::BasicTensor*>& probs,
                const ProcessArgs& a)
{
    Decoded d;
    // This route skips configure and reshapeTensors, so tests can hand the decoder arguments and
    // shapes that those steps would refuse.
    d.cells = Yolo::processTensors(d.boxes, d.scores, boxes, probs, a.threshold, a.num_classes, a.width, a.height,
                                   a.sigmoid_on_cls, a.extra_channels, a.grid_offset, a.box_scales);
    return d;
}

// Configures a decoder from the document and decodes the frame as forward would.
Decoded decode(const json& document, KZ::BasicTensorVector& frame)
{
    Yolo yolo;
    // Configuration comes first because settings such as the class count and PostProcessorInputs
    // decide which tensor is read as boxes and which as classes.
    yolo.configure(KZ::ModelParamsReadAccess(document));
    Decoded d;
    yolo.reshapeTensors(frame);
    yolo.inputDataProcess(frame, d.boxes, d.scores);
    return d;
}

json yoloDocument(int width, int height, int classes, const json& post = json::object())
{
    return kztest::detectionDocument("DetectionYoloV8", width, height, classes, post);
}

TEST(YoloV8Configure, BoxScalesMustBeAnArrayOfNumbers)
{
    Yolo yolo;
    // A string is refused even though it looks like a list of numbers; it is not parsed.
    const json text = yoloDocument(640, 640, 80, {{"OutputYoloBoxScales", "1,2,3"}});
    try {
        yolo.configure(KZ::ModelParamsReadAccess(text));
        // Reached only when configure returns without throwing, which would otherwise let the test
        // pass unnoticed.
        ADD_FAILURE();
    } catch (const KZException& e) {
        EXPECT_EQ(e.id(), KZ::ERR_INCORRECT_PARAMETER);
        EXPECT_NE(std::string(e.what()).find("parameter 'OutputYoloBoxScales' in section 'POST_PROCESS[ 0 ]' holds a "
                                             "value of the wrong kind for an array of single-precision numbers: "
                                             "\"1,2,3\""),
                  std::string::npos)
            << e.what();
    }
    // The value is an array this time, so the check has to look at each element: 1 is accepted and
    // "x" is not.
    const json element = yoloDocument(640, 640, 80, {{"OutputYoloBoxScales", {1, "x"}}});
    EXPECT_THROW(yolo.configure(KZ::ModelParamsReadAccess(element)), KZException);
}

TEST(YoloV8Heads, StrideOrderWhateverTheEmissionOrder)
{
    // One passing cell (0) per head, one bin per side, every distance 1:
    // the box is 2 strides wide and centred half a stride from the corner.
    KZ::BasicTensorVector frame;
    int32_t id = 0;
    // The strides of these heads are 32, 8 and 16, so neither the order of emission nor its
    // reverse is the expected 8, 16, 32.
    for (const uint64_t cells : {400u, 6400u, 1600u}) {
        headAppend(frame, HeadSpec{cells, 1, 3, {0}}, id, id + 1);
        id += 2;
    }
    for (size_t i = 0; i < frame.size(); i += 2) {
        // Box tensors sit at even positions and class tensors at odd ones. The first four values
        // are the distances of cell 0.
        std::fill_n(frame[i].data<float>(), 4, 1.0f);
    }
    const Decoded d = decode(yoloDocument(640, 640, 3, {{"OutputYoloRegMax", 1}}), frame);
    ASSERT_EQ(d.boxes.size(), 3u);
    const float strides[] = {8, 16, 32};
    for (size_t i = 0; i < 3; ++i) {
        const float s = strides[i];
        // For stride 8 this is 4 - 8 = -4 to 4 + 8 = 12. The negative edge shows that decoding
        // does not clamp boxes to the image.
        EXPECT_FLOAT_EQ(d.boxes[i].xmin, 0.5f * s - s);
        EXPECT_FLOAT_EQ(d.boxes[i].xmax, 0.5f * s + s);
        EXPECT_FLOAT_EQ(d.boxes[i].ymax - d.boxes[i].ymin, 2 * s);
    }
    // Scores: sigmoid of the passing logit for class 0, 0 for the others.
    EXPECT_FLOAT_EQ(d.scores[0], 1.0f / (1.0f + std::exp(-5.0f)));
    // The sigmoid of -20 is tiny but not 0. A class below the threshold is stored as an exact 0,
    // which keeps the number of scores per box constant.
    EXPECT_EQ(d.scores[1], 0.0f);
}

TEST(YoloV8Heads, NonSquareInputGivesGridWidthsFromTheWidth)
{
    // 640 x 384: 3840, 960 and 240 cells give strides 8, 16, 32 and grid widths 80, 40, 20.
    const uint64_t cells[] = {3840, 960, 240};
    const uint64_t grid_widths[] = {80, 40, 20};
    const float strides[] = {8, 16, 32};
    for (size_t h = 0; h < 3; ++h) {
        KZ::BasicTensorVector frame;
        // A wrong width moves the point: if the first grid were taken as 48 wide, cell 81 would be
        // column 33 instead of column 1.
        const uint64_t cell = grid_widths[h] + 1;  // column 1, row 1
        headAppend(frame, HeadSpec{cells[h], 1, 2, {cell}}, 0, 1);
        ProcessArgs args;
        args.height = 384;
        args.num_classes = 2;
        const Decoded d = process({&frame[0]}, {&frame[1]}, args);
        ASSERT_EQ(d.boxes.size(), 1u);
        EXPECT_EQ(d.cells, (std::vector<std::vector<uint64_t>>{{cell}}));
        EXPECT_FLOAT_EQ(d.boxes[0].xmin, 1.5f * strides[h]);  // zero distances: a point at the cell centre
        EXPECT_FLOAT_EQ(d.boxes[0].ymin, 1.5f * strides[h]);
    }
}

TEST(YoloV8Heads, GridOffsetZeroPutsTheAnchorAtTheCellCorner)
{
    KZ::BasicTensorVector frame;
    // Cell 81 is column 1, row 1 and has zero distances, so the box is the anchor itself: 1 * 8 =
    // 8, where the default offset of 0.5 would give 12.
    headAppend(frame, HeadSpec{6400, 1, 1, {81}}, 0, 1);
    ProcessArgs args;
    args.grid_offset = 0.0f;
    const Decoded d = process({&frame[0]}, {&frame[1]}, args);
    ASSERT_EQ(d.boxes.size(), 1u);
    EXPECT_FLOAT_EQ(d.boxes[0].xmin, 8.0f);
    EXPECT_FLOAT_EQ(d.boxes[0].ymin, 8.0f);
}

TEST(YoloV8Heads, ClassChannelsEqualToBoxChannelsNeedPostProcessorInputs)
{
    KZ::BasicTensorVector frame;
    // 16 bins give 4 * 16 = 64 box channels, the same as the class count, so the shapes cannot
    // tell the two tensors apart.
    headAppend(frame, HeadSpec{400, 16, 64, {}}, 0, 1);
    kztest::expectKZError([&] { decode(yoloDocument(640, 640, 64), frame); }, KZ::ERR_EXECUTION_FAILED,
                          "PostProcessorInputs must be specified when OutputNumClasses = 64");
    KZ::BasicTensorVector named;
    headAppend(named, HeadSpec{400, 16, 64, {3}}, 0, 1);
    // The ids settle the question, tensor 0 as boxes and tensor 1 as classes, and the one passing
    // cell is decoded.
    EXPECT_EQ(decode(yoloDocument(640, 640, 64, {{"PostProcessorInputs", {0, 1}}}), named).boxes.size(), 1u);
}

TEST(YoloV8Heads, PostProcessorInputsFixTheHeadOrderAndNameMissingTensors)
{
    // Returns a new frame on each call, so one decoding cannot affect the next.
    const auto frame_of_two = [] {
        KZ::BasicTensorVector frame;
        headAppend(frame, HeadSpec{6400, 1, 2, {0}}, 10, 11);
        headAppend(frame, HeadSpec{1600, 1, 2, {0}}, 12, 13);
        for (size_t i = 0; i < frame.size(); i += 2) {
            std::fill_n(frame[i].data<float>(), 4, 1.0f);
        }
        return frame;
    };
    // The coarse head first, as the ids say, although it is not the stride order.
    KZ::BasicTensorVector frame = frame_of_two();
    // The first half of the list names box tensors and the second half class tensors, paired by
    // position. Head 0 is therefore 12 with 13 at stride 16, giving a width of 2 * 16 = 32, and
    // head 1 is 10 with 11 at stride 8.
    const Decoded d = decode(yoloDocument(640, 640, 2, {{"PostProcessorInputs", {12, 10, 13, 11}}}), frame);
    ASSERT_EQ(d.boxes.size(), 2u);
    EXPECT_FLOAT_EQ(d.boxes[0].xmax - d.boxes[0].xmin, 32.0f);
    EXPECT_FLOAT_EQ(d.boxes[1].xmax - d.boxes[1].xmin, 16.0f);

    const std::string prefix = "YOLOv8 Detection Postprocessor: postprocessor inputs specified in model JSON "
                               "parameters do not match actual model results: ";
    // The number in the message is the position within its half of the list: 99 is the second box
    // id here, hence #1, and the first class id in the next case, hence #0.
    KZ::BasicTensorVector missing_box = frame_of_two();
    kztest::expectKZError(
        [&] { decode(yoloDocument(640, 640, 2, {{"PostProcessorInputs", {10, 99, 11, 13}}}), missing_box); },
        KZ::ERR_OPERATION_FAILED, prefix + "missing bounding box tensor #1");
    KZ::BasicTensorVector missing_prob = frame_of_two();
    kztest::expectKZError(
        [&] { decode(yoloDocument(640, 640, 2, {{"PostProcessorInputs", {10, 12, 99, 13}}}), missing_prob); },
        KZ::ERR_OPERATION_FAILED, prefix + "missing probability tensor #0");
}

TEST(YoloV8Heads, ShapeCountsThatDoNotPairAreAMismatch)
{
    KZ::BasicTensorVector frame;
    headAppend(frame, HeadSpec{6400, 16, 3, {}}, 0, 1);
    frame.push_back(kztest::tensorOf<float>(2, "box", {1, 1600, 64}, {}));
    // Five channels match neither the 64 of the boxes nor the 3 classes, which leaves two box
    // tensors and one class tensor.
    frame.push_back(kztest::tensorOf<float>(3, "other", {1, 1600, 5}, {}));
    kztest::expectKZError([&] { decode(yoloDocument(640, 640, 3), frame); }, KZ::ERR_INCORRECT_VALUE,
                          "Mismatch in the number of box/prob tensors!");
}

TEST(YoloV8Heads, LogitThresholds)
{
    // The logit of 1.0 is infinite, so nothing could reach that threshold. It is held at 0.9999999
    // instead, whose logit is about 15.9, and the cases below step one float above and below it.
    // For 0.5 the logit is exactly 0.
    const float at_clamp = -std::log(1.0f / 0.9999999f - 1.0f);
    const struct {
        float threshold;
        float value;
        bool passes;
    } cases[] = {
        {0.5f, 0.0f, true},
        {0.5f, -1e-6f, false},
        {1.0f, std::nextafter(at_clamp, 100.0f), true},
        {1.0f, std::nextafter(at_clamp, 0.0f), false},
    };
    for (const auto& c : cases) {
        KZ::BasicTensorVector frame;
        frame.push_back(kztest::tensorOf<float>(0, "box", {1, 1, 4}, {}));
        frame.push_back(kztest::tensorOf<float>(1, "cls", {1, 1, 1}, {c.value}));
        ProcessArgs args;
        args.threshold = c.threshold;
        // One cell on an 8 x 8 input is a 1 x 1 grid with stride 8, the smallest frame that still
        // has a grid.
        args.width = args.height = 8;
        const Decoded d = process({&frame[0]}, {&frame[1]}, args);
        ASSERT_EQ(d.boxes.size(), c.passes ? 1u : 0u) << c.threshold << " " << c.value;
        if (c.passes) {
            EXPECT_FLOAT_EQ(d.scores[0], 1.0f / (1.0f + std::exp(-c.value)));
        }
    }
}

TEST(YoloV8Heads, QuantisedThresholdsBeyondTheByteRange)
{
    // Class scale 0.001: the threshold 0.5 used as it is lies at byte 500, so no byte passes.
    KZ::BasicTensorVector high;
    high.push_back(kztest::tensorOf<uint8_t>(0, "box", {1, 4, 4}, {}, 0.1, 0));
    // The largest score is 255 * 0.001 = 0.255. If the limit of 500 were wrapped into a byte it
    // would become 244, and all four cells would pass.
    high.push_back(kztest::tensorOf<uint8_t>(1, "cls", {1, 4, 1}, {255, 255, 255, 255}, 0.001, 0));
    ProcessArgs used_as_is;
    used_as_is.sigmoid_on_cls = true;
    used_as_is.width = used_as_is.height = 16;
    EXPECT_TRUE(process({&high[0]}, {&high[1]}, used_as_is).boxes.empty());

    // Logit of 0.1 over scale 1 is below 0: every cell passes, even byte 0.
    KZ::BasicTensorVector low;
    low.push_back(kztest::tensorOf<uint8_t>(0, "box", {1, 4, 4}, {}, 0.1, 0));
    low.push_back(kztest::tensorOf<uint8_t>(1, "cls", {1, 4, 1}, {0, 0, 0, 3}, 1.0, 0));
    ProcessArgs logits;
    // The logit of 0.1 is about -2.2. Wrapped into a byte, such a limit would land near 254 and
    // drop all four cells.
    logits.threshold = 0.1f;
    logits.width = logits.height = 16;
    const Decoded d = process({&low[0]}, {&low[1]}, logits);
    EXPECT_EQ(d.cells, (std::vector<std::vector<uint64_t>>{{0, 1, 2, 3}}));
    // With one class the score index equals the box index, so this is the cell with byte 3, whose
    // logit is 3 * 1.0.
    EXPECT_FLOAT_EQ(d.scores[3], 1.0f / (1.0f + std::exp(-3.0f)));
}

TEST(YoloV8Heads, OneBinPerSideClampsDistancesAtZero)
{
    KZ::BasicTensorVector frame;
    // The order is left, top, right, bottom. With one bin there is no softmax to keep the values
    // from being negative.
    frame.push_back(kztest::tensorOf<float>(0, "box", {1, 1, 4}, {-1.0f, 2.0f, 3.0f, -4.0f}));
    frame.push_back(kztest::tensorOf<float>(1, "cls", {1, 1, 1}, {5.0f}));
    ProcessArgs args;
    args.width = args.height = 8;
    args.box_scales = {2.0f};
    const Decoded d = process({&frame[0]}, {&frame[1]}, args);
    ASSERT_EQ(d.boxes.size(), 1u);
    // Scaled distances: left 0, top 4, right 6, bottom 0, in strides of 8.
    EXPECT_FLOAT_EQ(d.boxes[0].xmin, 4.0f);
    EXPECT_FLOAT_EQ(d.boxes[0].xmax, 4.0f + 48.0f);
    EXPECT_FLOAT_EQ(d.boxes[0].ymin, 4.0f - 32.0f);
    EXPECT_FLOAT_EQ(d.boxes[0].ymax, 4.0f);
}

TEST(YoloV8Heads, ScoreFunctionsKeepValuesAtTheThreshold)
{
    const std::vector<float> logits = {9, 9, 0.5f, 0.25f, -1.0f, 9};  // cell 1 = {0.25, -1, 9}, row length 3
    std::vector<float> scores;
    // The last two arguments are the row length and the number of classes to read. Cell 1 starts
    // at index 3, two classes are read, and the trailing 9 is left out. The 0.25 equals the
    // threshold and stays, while -1 becomes 0.
    Yolo::no_sigmoid_probs(1, logits.data(), scores, 0.25f, 3, 2);
    EXPECT_EQ(scores, (std::vector<float>{0.25f, 0.0f}));
    scores.clear();
    // The threshold is compared with the logit and not with the probability, so -1 equals it and
    // is kept.
    Yolo::sigmoid_probs(1, logits.data(), scores, -1.0f, 3, 2);
    EXPECT_EQ(scores, (std::vector<float>{1.0f / (1.0f + std::exp(-0.25f)), 1.0f / (1.0f + std::exp(1.0f))}));
    const std::vector<uint8_t> bytes = {0, 0, 12, 10, 9, 200};
    scores.clear();
    // Cell 1 holds bytes 10, 9 and 200. With scale 0.5 and zero point 4, byte 10 meets the limit
    // and gives (10 - 4) * 0.5 = 3, byte 9 falls below it, and 200 gives 98.
    Yolo::no_sigmoid_probs_quant(1, bytes.data(), scores, 0.5, 4.0, 10, 3, 3);
    EXPECT_EQ(scores, (std::vector<float>{3.0f, 0.0f, 98.0f}));
    scores.clear();
    Yolo::sigmoid_probs_quant(1, bytes.data(), scores, 0.5, 4.0, 10, 3, 1);
    EXPECT_EQ(scores, (std::vector<float>{1.0f / (1.0f + std::exp(-3.0f))}));
}

TEST(YoloV8Concatenated, OneTensorAlwaysTakesTheConcatenatedPath)
{
    KZ::BasicTensorVector frame;
    // 64 channels would suit a box tensor, but a lone tensor is still read as concatenated, where
    // dimension 1 has to be 4 + 80 = 84 and is 6400.
    frame.push_back(kztest::tensorOf<float>(0, "out", {1, 6400, 64}, {}));
    kztest::expectKZError([&] { decode(yoloDocument(640, 640, 80), frame); }, KZ::ERR_EXECUTION_FAILED,
                          "input_tensor->shape()[ 1 ] == 4 + m_OutputNumClasses");
}

// A concatenated output [1, 4 + 1, n] of boxes (cx, cy, w, h) and one class.
KZ::BasicTensorVector concatenatedFrame(const std::vector<std::vector<float>>& anchors)
{
    const uint64_t n = anchors.size();
    std::vector<float> data(5 * n);
    for (uint64_t a = 0; a < n; ++a) {
        for (uint64_t k = 0; k < 5; ++k) {
            // Channels come first: all cx values, then all cy, and so on. With two anchors, the
            // class score of anchor 1 is at 4 * 2 + 1 = 9.
            data[k * n + a] = anchors[a][k];
        }
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "out", {1, 5, n}, data));
    return frame;
}

TEST(YoloV8Concatenated, BoxesWithinMinusTwoToThreeAreNormalised)
{
    // The largest edge is 2.0 + 0.5 = 2.5, still below 3, so every box is scaled by the input
    // size. Width 200 and height 100 differ so that swapped axes would show.
    KZ::BasicTensorVector normalised = concatenatedFrame({{0.5f, 0.5f, 0.2f, 0.4f, 0.9f}, {2.0f, 0.1f, 1.0f, 0.1f, 0.8f}});
    const Decoded d = decode(yoloDocument(200, 100, 1), normalised);
    ASSERT_EQ(d.boxes.size(), 2u);
    EXPECT_FLOAT_EQ(d.boxes[0].xmin, 0.4f * 200);
    EXPECT_FLOAT_EQ(d.boxes[0].ymax, 0.7f * 100);
    EXPECT_EQ(d.scores, (std::vector<float>{0.9f, 0.8f}));

    // xmax exactly 3.0: the frame is taken as pixels.
    KZ::BasicTensorVector pixels = concatenatedFrame({{0.5f, 0.5f, 0.2f, 0.4f, 0.9f}, {2.5f, 0.1f, 1.0f, 0.1f, 0.8f}});
    const Decoded p = decode(yoloDocument(200, 100, 1), pixels);
    EXPECT_FLOAT_EQ(p.boxes[1].xmax, 3.0f);
    // The choice is made for the frame as a whole: this box alone looks normalised, yet its xmin
    // stays 0.4 instead of becoming 80.
    EXPECT_FLOAT_EQ(p.boxes[0].xmin, 0.4f);
}

TEST(YoloV8Concatenated, ThresholdComparesInDoubleAndBytesAreDequantised)
{
    // 0.7 as a float lies below 0.7 as a double: it must not pass.
    KZ::BasicTensorVector frame = concatenatedFrame({{10, 10, 4, 4, 0.7f}, {20, 20, 4, 4, std::nextafter(0.7f, 1.0f)}});
    const Decoded d = decode(yoloDocument(640, 640, 1, {{"OutputConfThreshold", 0.7}}), frame);
    ASSERT_EQ(d.boxes.size(), 1u);
    // The survivor is the second anchor, 20 - 2 = 18. Narrowing the threshold to float first would
    // have let both through.
    EXPECT_FLOAT_EQ(d.boxes[0].xmin, 18.0f);

    // Bytes: threshold 0.3 / 0.01 + 5 = 35; centre (40 - 5) * 0.01 = 0.35, half size 0.1.
    KZ::BasicTensorVector bytes;
    // The values run channel by channel for two anchors, so 35 and 34 are their class bytes. Byte
    // 35 equals the limit and passes; 34 gives 0.29 and fails.
    bytes.push_back(kztest::tensorOf<uint8_t>(0, "out", {1, 5, 2}, {40, 40, 40, 40, 25, 25, 25, 25, 35, 34}, 0.01, 5));
    const Decoded q = decode(yoloDocument(100, 100, 1, {{"OutputConfThreshold", 0.3}}), bytes);
    ASSERT_EQ(q.boxes.size(), 1u);
    EXPECT_FLOAT_EQ(q.boxes[0].xmin, (0.35f - 0.1f) * 100);
    EXPECT_FLOAT_EQ(q.scores[0], static_cast<float>(30 * 0.01));
}

TEST(YoloV8Concatenated, ThresholdBelowEveryByteTakesEveryAnchorThatHasAClass)
{
    // Threshold 0.3 / 0.01 - 100 = -70: every byte reaches it, even 0.
    const std::vector<uint8_t> corners = {40, 60, 40, 60, 25, 25, 25, 25};
    KZ::BasicTensorVector one_class;
    std::vector<uint8_t> with_class = corners;
    // Class bytes 0 and 7 stand for 1.0 and 1.07. A limit of -70 wrapped into a byte would be 186
    // and would reject both.
    with_class.insert(with_class.end(), {0, 7});
    one_class.push_back(kztest::tensorOf<uint8_t>(0, "out", {1, 5, 2}, with_class, 0.01, -100));
    const Decoded d = decode(yoloDocument(100, 100, 1, {{"OutputConfThreshold", 0.3}}), one_class);
    ASSERT_EQ(d.boxes.size(), 2u);
    EXPECT_FLOAT_EQ(d.scores[0], static_cast<float>(100 * 0.01));

    // Without class channels no anchor has a score to pass.
    KZ::BasicTensorVector no_class;
    // Four channels agree with 4 + 0 classes, so the shape is accepted and the result is empty
    // rather than an error. A shortcut that takes every anchor when the limit is below 0 must not
    // apply here.
    no_class.push_back(kztest::tensorOf<uint8_t>(0, "out", {1, 4, 2}, corners, 0.01, -100));
    EXPECT_TRUE(decode(yoloDocument(100, 100, 0, {{"OutputConfThreshold", 0.3}}), no_class).boxes.empty());
}

// Faults that must raise an error naming the head or tensor, never read out of bounds.
TEST(YoloV8Faults, MalformedOutputsRaise)
{
    // One case's tensor points into this buffer without owning it, so it is declared before the
    // cases and outlives the frames built from them.
    std::vector<float> borrowed(4 * 6400);
    const struct Case {
        const char* what;
        // A std::function and not a function pointer, because one of the lambdas captures
        // borrowed.
        std::function<KZ::BasicTensorVector()> frame;
        // Cases with PostProcessorInputs name their tensors by id, since their shapes could not be
        // paired by channel count and would fail before the check under test.
        json post;
        KZ::KZErrorID id;
        std::string text;
    } cases[] = {
        {"no output tensor", [] { return KZ::BasicTensorVector(); }, json::object(), KZ::ERR_INCONSISTENT_DATA,
         "the model output holds no heads to decode"},
        {"box tensor under 4 channels",
         [] {
             KZ::BasicTensorVector f;
             f.push_back(kztest::tensorOf<float>(0, "box", {1, 6400, 3}, {}));
             f.push_back(kztest::tensorOf<float>(1, "cls", {1, 6400, 2}, {}));
             return f;
         },
         {{"PostProcessorInputs", {0, 1}}}, KZ::ERR_INCONSISTENT_DATA,
         "bounding box tensor #0 has 3 channels, fewer than the 4 box distances"},
        {"class tensor of another type",
         [] {
             KZ::BasicTensorVector f;
             f.push_back(kztest::tensorOf<float>(0, "box", {1, 6400, 64}, {}));
             f.push_back(kztest::tensorOf<uint8_t>(1, "cls", {1, 6400, 2}, {}));
             return f;
         },
         json::object(), KZ::ERR_INCONSISTENT_DATA,
         "probability tensor #0 has element type KZ_UINT8, while bounding box tensor #0 has KZ_FLT"},
        {"later box tensor with other channels",
         [] {
             KZ::BasicTensorVector f;
             headAppend(f, HeadSpec{6400, 16, 2, {}}, 0, 1);
             headAppend(f, HeadSpec{1600, 2, 2, {}}, 2, 3);
             return f;
         },
         {{"PostProcessorInputs", {0, 2, 1, 3}}}, KZ::ERR_INCONSISTENT_DATA,
         "bounding box tensor #1 has 8 channels, while bounding box tensor #0 has 64"},
        {"tensor without data",
         [&borrowed] {
             KZ::BasicTensorVector f;
             headAppend(f, HeadSpec{6400, 16, 2, {}}, 0, 1);
             f[1] = KZ::BasicTensor(1, "cls", {1, 6400, 2}, KZ_FLT, {}, borrowed.data());
             // The shape still claims 6400 * 2 values, so the missing pointer has to be noticed
             // before anything is read.
             f[1].m_data = nullptr;
             return f;
         },
         json::object(), KZ::ERR_INCONSISTENT_DATA, "probability tensor #0 has no data"},
        {"tensor of one dimension named by id",
         [] {
             KZ::BasicTensorVector f;
             headAppend(f, HeadSpec{6400, 16, 2, {}}, 0, 1);
             f[0] = kztest::tensorOf<float>(0, "box", {64}, {});
             return f;
         },
         {{"PostProcessorInputs", {0, 1}}}, KZ::ERR_INCONSISTENT_DATA,
         "bounding box tensor #0 has shape"},
        {"element type neither float nor bytes",
         [] {
             KZ::BasicTensorVector f;
             f.push_back(kztest::tensorOf<int8_t>(0, "box", {1, 400, 64}, {}));
             f.push_back(kztest::tensorOf<int8_t>(1, "cls", {1, 400, 2}, {}));
             return f;
         },
         json::object(), KZ::ERR_NOT_SUPPORTED, "DetectionPostprocess: input boxes tensor type is unknown"},
        {"box scales of another count",
         [] {
             KZ::BasicTensorVector f;
             headAppend(f, HeadSpec{6400, 16, 2, {}}, 0, 1);
             return f;
         },
         {{"OutputYoloBoxScales", {1.0, 2.0}}}, KZ::ERR_EXECUTION_FAILED,
         "OutputYoloBoxScales should have size 0 or 1, but instead it is 2"},
        {"concatenated tensor of one dimension",
         [] {
             KZ::BasicTensorVector f;
             // 60 values would hold 10 anchors of 4 + 2 channels, so the flat shape is the only
             // fault.
             f.push_back(kztest::tensorOf<float>(7, "flat", {6 * 10}, {}));
             return f;
         },
         json::object(), KZ::ERR_INCONSISTENT_DATA,
         "output tensor 'flat' (id 7) has shape"},
        {"quantised head without quantisation parameters",
         [] {
             KZ::BasicTensorVector f;
             f.push_back(kztest::tensorOf<uint8_t>(0, "box", {1, 400, 64}, {}));
             f.push_back(kztest::tensorOf<uint8_t>(1, "cls", {1, 400, 2}, {}));
             f[1].m_quant_params.m_scales.clear();
             return f;
         },
         json::object(), KZ::ERR_INCONSISTENT_DATA, "probability tensor #0 has no quantisation parameters"},
        {"quantised concatenated output without quantisation parameters",
         [] {
             KZ::BasicTensorVector f;
             // Six channels fit 4 + 2 classes, so the shape check passes and the cleared scales
             // are what is reported.
             f.push_back(kztest::tensorOf<uint8_t>(3, "out", {1, 6, 10}, {}));
             f[0].m_quant_params.m_scales.clear();
             return f;
         },
         json::object(), KZ::ERR_INCONSISTENT_DATA, "output tensor 'out' (id 3) has no quantisation parameters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KZ::BasicTensorVector frame = c.frame();
        // The class count is 2 for every case, which is why the class tensors above have two
        // channels.
        kztest::expectKZError([&] { decode(yoloDocument(640, 640, 2, c.post), frame); }, c.id, c.text);
    }
}

TEST(YoloV8Faults, NegativeClassCountOnAConcatenatedOutputRaises)
{
    // Two channels would satisfy 4 + OutputNumClasses, yet the box needs four.
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "out", {1, 2, 10}, {}));
    kztest::expectKZError([&] { decode(yoloDocument(640, 640, -2), frame); }, KZ::ERR_INCONSISTENT_DATA,
                          "cannot hold a negative number of classes -2");
}

TEST(YoloV8Faults, HeadsWithoutAGridRaise)
{
    // No area, a negative area, and 16 pixels for 6400 cells, where a cell would be smaller than
    // one pixel: none of them yields a usable stride.
    for (const auto& size : {std::pair<int, int>{0, 0}, std::pair<int, int>{-640, 640}, std::pair<int, int>{4, 4}}) {
        KZ::BasicTensorVector frame;
        headAppend(frame, HeadSpec{6400, 16, 2, {}}, 0, 1);
        kztest::expectKZError([&] { decode(yoloDocument(size.first, size.second, 2), frame); },
                              KZ::ERR_INCONSISTENT_DATA, "bounding box tensor #0 has 6400 cells, which give no grid");
    }
    KZ::BasicTensorVector empty_head;
    // Zero cells would otherwise become a divisor when the stride is worked out from the image
    // area.
    headAppend(empty_head, HeadSpec{0, 16, 2, {}}, 0, 1);
    kztest::expectKZError([&] { decode(yoloDocument(640, 640, 2), empty_head); }, KZ::ERR_INCONSISTENT_DATA,
                          "has 0 cells, which give no grid");
}

TEST(YoloV8Faults, StaticStepsRejectArgumentsThatWouldOverrun)
{
    KZ::BasicTensorVector frame;
    headAppend(frame, HeadSpec{16, 1, 3, {1}}, 0, 1);
    ProcessArgs negative_extra;
    negative_extra.num_classes = 4;
    // 4 - 1 = 3 equals the channel count of the class tensor, so a check of the sum alone would
    // accept these arguments.
    negative_extra.extra_channels = -1;
    kztest::expectKZError([&] { process({&frame[0]}, {&frame[1]}, negative_extra); }, KZ::ERR_INCORRECT_VALUE,
                          "must be non-negative");
    kztest::expectKZError([&] { process({&frame[0]}, {}, ProcessArgs{}); }, KZ::ERR_INCORRECT_API_USAGE,
                          "0 probability tensors for 1 bounding box tensors");
    // A shape that claims more elements than the tensor holds (reshaping would refuse it first).
    frame[0].m_shape = {1, 16, 40};
    ProcessArgs three_classes;
    three_classes.num_classes = 3;
    kztest::expectKZError([&] { process({&frame[0]}, {&frame[1]}, three_classes); }, KZ::ERR_INCONSISTENT_DATA,
                          "bounding box tensor #0 holds 64 elements, fewer than its shape 1x16x40 needs");

    // The caller sizes both lists, one slot per head, before the order is looked up. Here the
    // class list is one slot short.
    std::vector<const KZ::BasicTensor*> boxes(2, nullptr);
    std::vector<const KZ::BasicTensor*> probs(1, nullptr);
    kztest::expectKZError(
        [&] { Yolo::findPostprocessorInputsOrder(boxes, probs, frame, 3, {}, 0, 1); }, KZ::ERR_INCORRECT_API_USAGE,
        "the probability tensor list has 1 entries for 2 heads");
}

bool boxFinite(const Box& box)
{
    return std::isfinite(box.ymin) && std::isfinite(box.xmin) && std::isfinite(box.ymax) && std::isfinite(box.xmax);
}

// A NaN or an infinity in a candidate's box or score skips that candidate in
// both layouts; the finite candidates of the frame are decoded as usual.
struct NonFiniteCase {
    const char* name;
    // In the split-head layout the same index means left, top, right or bottom distance for 0..3,
    // and the class value for 4.
    uint64_t channel;  // concatenated layout: 0..3 box (cx, cy, w, h), 4 the class score
    float value;
};

// Holds no state; it only lets both layouts run over the same list of spoiled values.
class YoloV8NonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(YoloV8NonFinite, ConcatenatedCandidateIsSkipped)
{
    // Without the spoiled value this candidate would pass with 0.8, and it lies far from the good
    // one, so only the finite check can remove it.
    std::vector<float> spoiled = {300.0f, 300.0f, 20.0f, 40.0f, 0.8f};
    spoiled[GetParam().channel] = GetParam().value;
    KZ::BasicTensorVector frame = concatenatedFrame({{100.0f, 50.0f, 20.0f, 40.0f, 0.9f}, spoiled});
    const Decoded d = decode(yoloDocument(640, 640, 1), frame);
    ASSERT_EQ(d.boxes.size(), 1u);
    // The good candidate is unaffected: 100 - 10 = 90 and 50 + 20 = 70.
    EXPECT_FLOAT_EQ(d.boxes[0].xmin, 90.0f);
    EXPECT_FLOAT_EQ(d.boxes[0].ymax, 70.0f);
    EXPECT_EQ(d.scores, (std::vector<float>{0.9f}));

    KZ::BasicTensorVector again = concatenatedFrame({{100.0f, 50.0f, 20.0f, 40.0f, 0.9f}, spoiled});
    // Repeats the check through the factory and forward, on a new frame, to show that the spoiled
    // candidate does not reach the JSON either.
    auto yolo = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(yoloDocument(640, 640, 1)));
    const json result = yolo->forward(again);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["bbox"], json({90.0, 30.0, 110.0, 70.0}));
}

TEST_P(YoloV8NonFinite, SplitHeadCandidateIsSkipped)
{
    // Cells 0 and 5 pass; the value spoils cell 5's box (one bin per side) or its class value.
    const uint64_t channel = GetParam().channel;
    std::vector<float> box_values(6400 * 4, 1.0f);
    std::vector<float> class_values(6400, -20.0f);
    class_values[0] = 5.0f;
    class_values[5] = 5.0f;
    if (channel < 4) {
        // Cell 5's four distances start at index 20; the others stay at 1, so a single value is at
        // fault.
        box_values[5 * 4 + channel] = GetParam().value;
    } else {
        class_values[5] = GetParam().value;
    }
    const KZ::BasicTensor box = kztest::tensorOf<float>(0, "box", {1, 6400, 4}, box_values);
    const KZ::BasicTensor cls = kztest::tensorOf<float>(1, "cls", {1, 6400, 1}, class_values);
    ProcessArgs args;
    args.sigmoid_on_cls = true;  // class values are scores, taken as they are
    const Decoded d = process({&box}, {&cls}, args);
    ASSERT_EQ(d.boxes.size(), 1u);
    EXPECT_EQ(d.cells, (std::vector<std::vector<uint64_t>>{{0}}));
    EXPECT_TRUE(boxFinite(d.boxes[0]));
    // The score is the raw class value. A sigmoid would turn an infinite value into a finite 1 and
    // hide the case this test is about.
    EXPECT_EQ(d.scores, (std::vector<float>{5.0f}));
}

TEST(YoloV8Heads, ABinOfInfinityMakesNoBoxAndIsSkipped)
{
    KZ::BasicTensorVector frame;
    headAppend(frame, HeadSpec{6400, 16, 2, {5, 9}}, 0, 1);
    // A box row has 4 * 16 = 64 channels, so this is the first bin of the left side. Dividing
    // infinity by infinity in the softmax gives NaN.
    frame[0].data<float>()[5 * 64] = std::numeric_limits<float>::infinity();  // the softmax of cell 5 is no number
    const Decoded d = decode(yoloDocument(640, 640, 2), frame);
    ASSERT_EQ(d.boxes.size(), 1u);
    EXPECT_TRUE(boxFinite(d.boxes[0]));
    // Cell 9 has uniform bins and so a distance of 7.5 strides, which puts its left edge at (9.5 -
    // 7.5) * 8 = 16.
    EXPECT_FLOAT_EQ(d.boxes[0].xmin, (9 + 0.5f - 7.5f) * 8);
}

// Each value runs once per TEST_P above. The case name becomes part of the test name, so it has to
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    YoloV8, YoloV8NonFinite,
    ::testing::Values(NonFiniteCase{"NanCentreX", 0, std::numeric_limits<float>::quiet_NaN()},
                      NonFiniteCase{"InfiniteWidth", 2, std::numeric_limits<float>::infinity()},
                      NonFiniteCase{"InfiniteHeight", 3, std::numeric_limits<float>::infinity()},
                      NonFiniteCase{"InfiniteScore", 4, std::numeric_limits<float>::infinity()}),
    [](const ::testing::TestParamInfo<NonFiniteCase>& info) { return std::string(info.param.name); });

TEST(YoloV8Forward, DetectionsFromSplitHeads)
{
    KZ::BasicTensorVector frame;
    // The anchors are at x = 4 and x = 12 and each box reaches 60 pixels either way, so the two
    // share 112 of 128 pixels in width, an overlap of about 0.88.
    headAppend(frame, HeadSpec{6400, 16, 3, {0, 1}}, 0, 1);  // two neighbouring cells, same class
    auto yolo = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(yoloDocument(640, 640, 3)));
    const json result = yolo->forward(frame);
    // Uniform bins: every distance 7.5 strides, so both boxes are 15 strides wide and overlap: one is kept.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["category_id"], 0);
    EXPECT_EQ(result[0]["bbox"][0], 0.0);  // clamped at the left edge
    // The right edge of cell 0's box is 4 + 60 = 64; cell 1's would be 72, so the first of the two
    // equal scores is the one kept. The tolerance covers rounding in the softmax.
    EXPECT_NEAR(result[0]["bbox"][2].get<double>(), 4.0 + 7.5 * 8, 1e-4);
}

}  // namespace
