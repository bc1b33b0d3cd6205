/*
 * Checks the behaviour shared by detection decoders through a subclass that returns preset
 * candidates instead of reading tensors. A test configures it from a JSON document, then either
 * calls one step directly, such as resultsPrepare or reshapeTensors, or runs forward, which
 * decodes, suppresses and formats. Configuration comes first because limits, thresholds, input
 * size and tensor layout are taken from the document. The last test goes through the factory
 * instead, to see which class a type name selects.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_detection.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;
using Box = KZ::NMS::BoxCornerEnc;

// A decoder that hands out scripted candidates.
class ScriptedDetection : public KZ::DetectionPostprocessBaseIf {
public:
    // Corners are given y first: Box{10, 20, 30, 40} spans y 10 to 30 and x 20 to 40.
    std::vector<Box> boxes;
    // Holds one score per class for each box, so a single box in a two-class document needs two
    // entries.
    std::vector<float> scores;
    // The first factor applies to x and the second to y; 1.0 leaves coordinates as they are.
    std::pair<double, double> scales{1.0, 1.0};
    int decode_calls = 0;

    // Ignores the tensors, so forward can be driven with an empty frame. The candidates are copied
    // rather than moved, which lets one object serve several forward calls.
    void inputDataProcess(KZ::BasicTensorVector&, std::vector<Box>& out_boxes, std::vector<float>& out_scores) override
    {
        ++decode_calls;
        out_boxes = boxes;
        out_scores = scores;
    }
    std::pair<double, double> boxScalesGet() const override { return scales; }
};

json baseDocument(const json& post = json::object(), int config_version = 1, const std::string& type = "Detection")
{
    // The model input is 100 wide and 80 high with two classes. The unequal sides make a mix-up of
    // x and y show in the clamping test.
    return kztest::detectionDocument(type, 100, 80, 2, post, config_version);
}

TEST(DetectionBase, ConfigureRejectsBadLimitsAndThresholds)
{
    // The confidence range is open at 0 and closed at 1, so 0.0 fails and 1.0 passes. The smallest
    // accepted detection limit is 1.
    const struct {
        json post;
        const char* text;  // null: configure passes
    } cases[] = {
        {{{"MaxDetections", 0}}, "m_max_detections > 0"},
        {{{"MaxDetections", -3}}, "maximum detections"},
        {{{"OutputConfThreshold", 0.0}}, "0 < m_OutputConfThreshold <= 1"},
        {{{"OutputConfThreshold", -0.2}}, "Maximum confidence threshold"},
        {{{"OutputConfThreshold", 1.5}}, "m_OutputConfThreshold"},
        {{{"OutputConfThreshold", 1.0}}, nullptr},
        {{{"MaxDetections", 1}}, nullptr},
    };
    for (const auto& c : cases) {
        const json document = baseDocument(c.post);
        ScriptedDetection detection;
        if (c.text == nullptr) {
            EXPECT_NO_THROW(detection.configure(KZ::ModelParamsReadAccess(document))) << c.post.dump();
        } else {
            kztest::expectKZError([&] { detection.configure(KZ::ModelParamsReadAccess(document)); },
                                  KZ::ERR_EXECUTION_FAILED, c.text);
        }
    }
}

TEST(DetectionBase, FromConfigVersionTwoTypesNotPairedByShapeNeedTheirInputs)
{
    const std::string message =
        "DetectionPostprocess: parameter 'PostProcessorInputs' in section 'POST_PROCESS' is missing";
    // With version 2 these types must name their inputs, while version 1 accepts the same document
    // without them. One object is configured three times, so a refused configure must not hinder a
    // later good one.
    for (const char* type : {"Detection", "DetectionYoloV10", "DetectionYoloPlates", "DetectionYoloV8Plates"}) {
        const json document = baseDocument(json::object(), 2, type);
        ScriptedDetection detection;
        kztest::expectKZError([&] { detection.configure(KZ::ModelParamsReadAccess(document)); },
                              KZ::ERR_INCORRECT_PARAMETER, message);
        const json version_one = baseDocument(json::object(), 1, type);
        EXPECT_NO_THROW(detection.configure(KZ::ModelParamsReadAccess(version_one)));
        const json named = baseDocument({{"PostProcessorInputs", {0, 1, 2}}}, 2, type);
        EXPECT_NO_THROW(detection.configure(KZ::ModelParamsReadAccess(named)));
    }
    // These types configure under version 2 without naming any inputs.
    for (const char* type : {"DetectionYoloV8", "SegmentationYoloV8", "DetectionYolo", "DetectionYoloV8OBB",
                             "DetectionDamoYolo", "DetectionYoloHailo"}) {
        const json document = baseDocument(json::object(), 2, type);
        ScriptedDetection detection;
        EXPECT_NO_THROW(detection.configure(KZ::ModelParamsReadAccess(document))) << type;
    }
    json no_version = baseDocument();
    // A document without a version is an error; it is not taken for version 1.
    no_version.erase("ConfigVersion");
    ScriptedDetection detection;
    kztest::expectKZError([&] { detection.configure(KZ::ModelParamsReadAccess(no_version)); },
                          KZ::ERR_INCORRECT_PARAMETER, "ConfigVersion");
}

TEST(DetectionBase, ResultsAreClampedPixelsWithLabels)
{
    const json document = baseDocument();
    ScriptedDetection detection;
    detection.configure(KZ::ModelParamsReadAccess(document));  // input 100 wide, 80 high
    // The result lists x before y, so the box comes out as [20, 10, 40, 30].
    const json inside = detection.resultsPrepare({Box{10, 20, 30, 40}}, {1}, {0.75f});
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0]["bbox"], json({20.0, 10.0, 40.0, 30.0}));
    EXPECT_EQ(inside[0]["category_id"], 1);
    EXPECT_EQ(inside[0]["label"], "1");
    // The score is stored as a float widened to double, so the expected value is widened the same
    // way.
    EXPECT_EQ(inside[0]["score"].get<double>(), static_cast<double>(0.75f));
    EXPECT_EQ(inside[0].dump().find("\"bbox\""), 1u);  // keys in sorted order

    // Each edge is clamped to its own side: y -5 and x -1 rise to 0, y 95 falls to the height 80
    // and x 130 to the width 100. Class 17 lies beyond the two classes of the document and is
    // still reported, its label being the number as text.
    const json outside = detection.resultsPrepare({Box{-5, -1, 95, 130}}, {17}, {0.5f});
    EXPECT_EQ(outside[0]["bbox"], json({0.0, 0.0, 100.0, 80.0}));
    EXPECT_EQ(outside[0]["label"], "17");

    // One box and one score without a class id: the three lists must have equal length.
    kztest::expectKZError([&] { detection.resultsPrepare({Box{10, 20, 30, 40}}, {}, {0.5f}); },
                          KZ::ERR_EXECUTION_FAILED, "every detection needs a box, a class id and a score");

    // The scales are changed after configure and still take effect, so they are asked for when
    // results are prepared. Here x 20 and 40 become 40 and 80, and y 10 and 30 become 5 and 15.
    detection.scales = {2.0, 0.5};
    const json scaled = detection.resultsPrepare({Box{10, 20, 30, 40}}, {0}, {0.5f});
    EXPECT_EQ(scaled[0]["bbox"], json({40.0, 5.0, 80.0, 15.0}));
}

TEST(DetectionBase, ForwardSkipsSuppressionWithoutCandidatesAndChoosesTheCore)
{
    const json fast_document = baseDocument({{"UseRegularNMS", false}, {"MaxClassesPerDetection", 2}});
    ScriptedDetection fast;
    fast.configure(KZ::ModelParamsReadAccess(fast_document));
    KZ::BasicTensorVector none;
    // No candidates gives an empty array rather than null, and the decoder has still been called
    // once.
    EXPECT_EQ(fast.forward(none), json::array());
    EXPECT_EQ(fast.decode_calls, 1);

    // One box with both classes: fast suppression reports it once per class taken.
    fast.boxes = {Box{10, 20, 30, 40}};
    // Class 1 scores only 0.2 and is still reported by the fast variant, which takes up to two
    // classes per box here. The regular variant below drops it for the same candidates.
    fast.scores = {0.9f, 0.2f};
    EXPECT_EQ(fast.forward(none).size(), 2u);

    const json regular_document = baseDocument();
    ScriptedDetection regular;
    regular.configure(KZ::ModelParamsReadAccess(regular_document));
    regular.boxes = fast.boxes;
    regular.scores = fast.scores;
    const json result = regular.forward(none);  // class 1 is below the 0.3 threshold
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["category_id"], 0);
}

TEST(DetectionBase, ReshapeFlattensToThreeDimensionsAndTransposesNCHW)
{
    const json nhwc_document = baseDocument();
    ScriptedDetection detection;
    detection.configure(KZ::ModelParamsReadAccess(nhwc_document));
    KZ::BasicTensorVector tensors;
    // Only shapes matter for these two tensors, so no values are given. The middle dimensions
    // merge, 80 * 80 = 6400, while a tensor of one dimension is left alone.
    tensors.push_back(kztest::tensorOf<float>(0, "a", {1, 80, 80, 85}, {}));
    tensors.push_back(kztest::tensorOf<float>(1, "b", {7}, {}));
    detection.reshapeTensors(tensors);
    EXPECT_EQ(tensors[0].m_shape, (KZ::BasicTensor::shape_t{1, 6400, 85}));
    EXPECT_EQ(tensors[1].m_shape, (KZ::BasicTensor::shape_t{7}));

    // [1, C=3, H=2, W=2] with value c*100 + h*10 + w.
    std::vector<float> nchw;
    for (int c = 0; c < 3; ++c) {
        for (int h = 0; h < 2; ++h) {
            for (int w = 0; w < 2; ++w) {
                nchw.push_back(static_cast<float>(c * 100 + h * 10 + w));
            }
        }
    }
    // The layout name is matched with its case: "nchw" does not transpose, so the tensor is only
    // flattened to 3 * 2 = 6 rows of 2 and its values keep their order.
    for (const char* layout : {"NCHW", "nchw"}) {
        const json document = baseDocument({{"OutputTensorLayout", layout}});
        ScriptedDetection transposing;
        transposing.configure(KZ::ModelParamsReadAccess(document));
        KZ::BasicTensorVector one;
        one.push_back(kztest::tensorOf<float>(0, "t", {1, 3, 2, 2}, nchw));
        transposing.reshapeTensors(one);
        // The pointer is taken after the reshape, so it refers to the data as that call left it.
        const float* v = one[0].data<float>();
        if (std::string(layout) == "NCHW") {
            // The cells become 2 * 2 = 4 rows of three channels. Cell (1, 0) is row 1 * 2 + 0 = 2,
            // which starts at value 2 * 3 = 6.
            EXPECT_EQ(one[0].m_shape, (KZ::BasicTensor::shape_t{1, 4, 3}));
            // Row (h, w) = (1, 0) holds channels 0, 1, 2.
            EXPECT_EQ(std::vector<float>(v + 6, v + 9), (std::vector<float>{10, 110, 210}));
        } else {
            EXPECT_EQ(one[0].m_shape, (KZ::BasicTensor::shape_t{1, 6, 2}));
            EXPECT_EQ(std::vector<float>(v, v + 12), nchw);
        }
    }
}

TEST(DetectionBase, InputSizeCheckNamesCounts)
{
    const json document = baseDocument({{"PostProcessorInputs", {4, 5}}});
    ScriptedDetection detection;
    detection.configure(KZ::ModelParamsReadAccess(document));
    // Default-made tensors are enough, as only their number counts. Both the frame and the
    // document hold 2 where 3 are wanted, and the error names the frame, so that count is compared
    // first.
    KZ::BasicTensorVector two(2);
    kztest::expectKZError([&] { detection.inputSizeCheck(two, 3, "Detection"); }, KZ::ERR_INCONSISTENT_DATA,
                          "Detection postprocessor expects 3 inputs, but model produces 2");
    // The frame now has the right count, so the two ids listed in the document become the error,
    // under a different error id.
    KZ::BasicTensorVector three(3);
    kztest::expectKZError([&] { detection.inputSizeCheck(three, 3, "Detection"); }, KZ::ERR_INCORRECT_VALUE,
                          "Detection postprocessor expects 3 inputs, but number specified in model JSON parameters is 2");
    KZ::BasicTensorVector exact(2);
    EXPECT_NO_THROW(detection.inputSizeCheck(exact, 2, "Detection"));
}

TEST(DetectionBase, FactoryMakesTheYoloV8DecoderConfigured)
{
    // The bad limit is reported by the factory call itself, which shows that the factory
    // configures the decoder before returning it.
    const json document = kztest::detectionDocument("DetectionYoloV8", 640, 640, 80, {{"MaxDetections", 0}});
    kztest::expectKZError([&] { KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document)); },
                          KZ::ERR_EXECUTION_FAILED, "m_max_detections > 0");
    const json good = kztest::detectionDocument("DetectionYoloV8", 640, 640, 80);
    const auto postprocessor = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(good));
    EXPECT_NE(dynamic_cast<KZ::DetectionPostprocessYoloV8*>(postprocessor.get()), nullptr);
    // Type names must match exactly, including case and a trailing space. A name that does not
    // match gives the pass-through postprocessor instead of an error.
    for (const char* near_miss : {"DetectionYolov8", "detectionyolov8", "DetectionYoloV8 "}) {
        const json other = kztest::detectionDocument(near_miss, 640, 640, 80);
        const auto pass_through = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(other));
        EXPECT_NE(dynamic_cast<KZ::PassThroughPostprocess*>(pass_through.get()), nullptr) << near_miss;
    }
}

}  // namespace
