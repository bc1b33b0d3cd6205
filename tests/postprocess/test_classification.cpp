/*
 * Builds a classification decoder from JSON settings, passes it a frame holding one score tensor
 * and checks the JSON entries it returns. The tables of cases compare only the ordered class ids,
 * which covers selection and ranking at once; other tests look at the entry text, the labels, the
 * scores or the error raised. The decoder also writes into the frame it is given, so tests that
 * check dequantised values or softmax results keep their own frame and read the tensor after the
 * call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

// The document is destroyed when this returns while the decoder lives on, so a decoder that kept a
// reference to it would dangle.
std::unique_ptr<KZ::Postprocess> classifier(const json& post)
{
    // The 1 stays fixed while the tests feed up to six scores and expect several classes back, so
    // the decoder must take its range of classes from the tensor and not from this argument.
    const json document = kztest::detectionDocument("Classification", 224, 224, 1, post);
    return KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document));
}

// The frame is local, so whatever the decoder writes into the tensor is lost here. A test that
// needs the tensor afterwards has to build the frame itself and call classifier directly.
json classify(const json& post, std::vector<float> scores)
{
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "scores", {1, scores.size()}, scores));
    return classifier(post)->forward(frame);
}

// The listed classes, in order.
std::vector<int> classesOf(const json& result)
{
    std::vector<int> classes;
    for (const json& entry : result) {
        classes.push_back(entry.at("category_id").get<int>());
    }
    return classes;
}

TEST(Classification, SelectsByTopKOrByThreshold)
{
    // Ranking goes by signed value but the cut by magnitude. With scores 0.9, 0.1, -2.0 and
    // threshold 0.3 the walk lists class 0 and stops at 0.1, so -2.0 is never reached although its
    // magnitude is 2. The rows where a score equals the threshold use 0.5 and 0.25, which float
    // and double both hold exactly, so rounding can't decide them.
    const struct {
        json post;
        std::vector<float> scores;
        std::vector<int> classes;
    } cases[] = {
        // The threshold is on the absolute value; a score equal to it is listed.
        {{{"OutputConfThreshold", 0.3}}, {0.1f, 0.5f, 0.35f, 0.05f}, {1, 2}},
        {{{"OutputConfThreshold", 0.5}}, {0.5f, 0.25f, 0.75f}, {2, 0}},
        {{{"OutputConfThreshold", 0.25}}, {0.5f, 0.25f, 0.125f}, {0, 1}},
        // Ties: the higher class first.
        {{{"OutputConfThreshold", 0.3}}, {0.4f, 0.4f}, {1, 0}},
        {{{"OutputConfThreshold", 0.3}}, {0.4f, 0.9f, 0.4f, 0.4f}, {1, 3, 2, 0}},
        // Negative scores whose magnitude reaches the threshold are listed; the walk
        // stops at the first score below it.
        {{{"OutputConfThreshold", 0.3}}, {-2.0f, -0.5f}, {1, 0}},
        {{{"OutputConfThreshold", 0.3}}, {-2.0f, 0.1f}, {}},
        {{{"OutputConfThreshold", 0.3}}, {0.9f, 0.1f, -2.0f}, {0}},
        // Top-K ignores the threshold.
        {{{"OutputTopK", 2}, {"OutputConfThreshold", 0.99}}, {0.1f, 0.5f, 0.35f, 0.05f}, {1, 2}},
        {{{"OutputTopK", 10}}, {0.1f, 0.5f, 0.35f}, {1, 2, 0}},
        {{{"OutputTopK", 1}}, {0.4f, 0.4f}, {1}},
        // One element: at most one entry.
        {{{"OutputConfThreshold", 0.3}}, {0.2f}, {}},
        {{{"OutputTopK", 3}}, {0.2f}, {0}},
        // NaN names no class: it is never listed, not even by top-K.
        {{{"OutputConfThreshold", 0.3}}, {NAN, 0.5f, 0.4f}, {1, 2}},
        {{{"OutputTopK", 3}}, {NAN, 0.5f, -1.0f}, {1, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classesOf(classify(c.post, c.scores)), c.classes) << c.post.dump();
    }
}

TEST(Classification, EntriesCarryIdLabelAndScoreInKeyOrder)
{
    // 0.25 and 0.5 are exact in binary, so the score prints the same after widening from float to
    // double; 0.1f would print as a long decimal and break the text comparison.
    const json result = classify({{"OutputConfThreshold", 0.25}}, {0.25f, 0.5f});
    // Indexing a const array past its end is undefined in nlohmann json, so the size has to stop
    // the test before the entries are read.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].dump(), R"({"category_id":1,"label":"1","score":0.5})");
    EXPECT_EQ(result[1].dump(), R"({"category_id":0,"label":"0","score":0.25})");
}

TEST(Classification, ClassIdAdjustmentMakesBackgroundEntries)
{
    const std::string labels_path = ::testing::TempDir() + "classification_labels.json";
    // The temporary stream is closed at the end of this statement, so the labels are on disk
    // before the decoder opens the file. The keys are ids after the adjustment: tensor index 5
    // becomes 4 and finds "cat", index 1 becomes 0 and finds "dog", and index 0 becomes -1, which
    // is reported as background.
    std::ofstream(labels_path) << R"({"4": "cat", "0": "dog"})";
    std::vector<float> scores(6, 0.0f);
    scores[0] = 0.9f;
    scores[5] = 0.8f;
    scores[1] = 0.7f;
    const json result =
        classify({{"OutputClassIDAdjustment", 1}, {"OutputConfThreshold", 0.5}, {"LabelsPath", labels_path}}, scores);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0]["category_id"], -1);
    EXPECT_EQ(result[0]["label"], "background");
    EXPECT_EQ(result[1]["category_id"], 4);
    EXPECT_EQ(result[1]["label"], "cat");
    EXPECT_EQ(result[2]["category_id"], 0);
    EXPECT_EQ(result[2]["label"], "dog");
}

TEST(Classification, SoftmaxComesAfterRankingAndReplacesTheScores)
{
    const std::vector<float> logits = {1.0f, 3.0f, 2.0f, 3.0f};
    const json plain = classify({{"OutputTopK", 4}}, logits);

    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "scores", {4}, logits));
    const json soft = classifier({{"OutputTopK", 4}, {"OutputSoftmaxEn", true}})->forward(frame);

    EXPECT_EQ(classesOf(soft), classesOf(plain));
    EXPECT_EQ(classesOf(soft), (std::vector<int>{3, 1, 2, 0}));
    double exp_sum = 0.0;
    for (float logit : logits) {
        // Subtracting the largest logit, 3, here and in the expected value below cancels in the
        // quotient. The terms are about 0.135, 1, 0.368 and 1, so the two tied classes each get
        // about 0.399.
        exp_sum += std::exp(static_cast<double>(logit) - 3.0);
    }
    const float* probabilities = frame[0].data<float>();
    double sum = 0.0;
    for (const json& entry : soft) {
        const int c = entry["category_id"].get<int>();
        const double expected = std::exp(static_cast<double>(logits[c]) - 3.0) / exp_sum;
        EXPECT_NEAR(entry["score"].get<double>(), expected, 1e-6);
        EXPECT_EQ(entry["score"].get<double>(), static_cast<double>(probabilities[c]));  // replaced in place
        sum += entry["score"].get<double>();
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);

    KZ::BasicTensorVector one;
    // The softmax of a single score is exactly 1 whatever its value, so even -7 must give 1.0 in
    // the text.
    one.push_back(kztest::tensorOf<float>(0, "scores", {1}, {-7.0f}));
    EXPECT_EQ(classifier({{"OutputSoftmaxEn", true}})->forward(one).dump(),
              R"([{"category_id":0,"label":"0","score":1.0}])");
}

// An infinite score is no ranking either: neither the threshold walk (on the
// absolute value) nor top-K lists it, and the softmax runs over the finite scores.
TEST(Classification, NonFiniteScoresAreNeverListed)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        json post;
        std::vector<float> scores;
        std::vector<int> classes;
    } cases[] = {
        {{{"OutputConfThreshold", 0.3}}, {0.5f, inf, 0.2f}, {0}},
        {{{"OutputConfThreshold", 0.3}}, {-inf, 0.5f}, {1}},
        {{{"OutputConfThreshold", 0.3}}, {0.5f, -inf, -0.4f}, {0, 2}},
        {{{"OutputTopK", 5}}, {NAN, 0.5f, inf, -inf, -1.0f}, {1, 4}},
        {{{"OutputTopK", 2}}, {inf, inf, NAN}, {}},
    };
    for (const auto& c : cases) {
        const json result = classify(c.post, c.scores);
        EXPECT_EQ(classesOf(result), c.classes) << c.post.dump();
        for (const json& entry : result) {
            EXPECT_TRUE(std::isfinite(entry.at("score").get<double>())) << result.dump();
        }
    }

    const std::vector<float> logits = {1.0f, inf, 2.0f, NAN};
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "scores", {4}, logits));
    const json soft = classifier({{"OutputTopK", 4}, {"OutputSoftmaxEn", true}})->forward(frame);
    ASSERT_EQ(classesOf(soft), (std::vector<int>{2, 0})) << soft.dump();
    // Only the finite logits 1 and 2 enter the sum, which gives about 0.731 for class 2 and 0.269
    // for class 0.
    const double exp_sum = std::exp(1.0) + std::exp(2.0);
    EXPECT_NEAR(soft[0]["score"].get<double>(), std::exp(2.0) / exp_sum, 1e-6);
    EXPECT_NEAR(soft[1]["score"].get<double>(), std::exp(1.0) / exp_sum, 1e-6);
    const float* after = frame[0].data<float>();
    EXPECT_EQ(after[1], inf) << "a score outside the softmax stays as it was";
    EXPECT_TRUE(std::isnan(after[3]));

    KZ::BasicTensorVector nothing_finite;
    // A tensor with elements but no finite one gives an empty list even with softmax on, whereas a
    // tensor of zero elements makes the softmax fail.
    nothing_finite.push_back(kztest::tensorOf<float>(0, "scores", {2}, {NAN, inf}));
    EXPECT_EQ(classifier({{"OutputSoftmaxEn", true}})->forward(nothing_finite), json::array());
}

TEST(Classification, Uint8IsDequantisedInPlace)
{
    KZ::BasicTensorVector frame;
    // With scale 1/255 and zero point 0 the bytes become 0.2, 1.0 and 0.4. Class 0 falls below the
    // threshold of 0.25 but is still converted in the tensor, as the last check shows.
    frame.push_back(kztest::tensorOf<uint8_t>(0, "scores", {1, 3}, {51, 255, 102}, 1.0 / 255, 0));
    const json result = classifier({{"OutputConfThreshold", 0.25}})->forward(frame);
    // The reads through a float pointer below are valid only once the tensor's type has changed,
    // hence the fatal check.
    ASSERT_EQ(frame[0].dataTypeGet(), KZ_FLT);
    EXPECT_EQ(classesOf(result), (std::vector<int>{1, 2}));
    EXPECT_EQ(result[0]["score"].get<double>(), static_cast<double>(static_cast<float>(255.0 / 255)));
    EXPECT_EQ(result[1]["score"].get<double>(), static_cast<double>(static_cast<float>(102.0 / 255)));
    EXPECT_EQ(frame[0].data<float>()[0], static_cast<float>(51.0 / 255));
}

TEST(Classification, RefusesOtherTypesAndMissingOrEmptyOutputs)
{
    const std::string unsupported = "Classification Postprocessor: not supported output tensor data type ";
    {
        KZ::BasicTensorVector frame;
        frame.push_back(kztest::tensorOf<int8_t>(0, "scores", {2}, {1, 2}));
        kztest::expectKZError([&] { classifier(json::object())->forward(frame); }, KZ::ERR_NOT_SUPPORTED, unsupported + "int8\n");
    }
    {
        KZ::BasicTensorVector frame;
        frame.push_back(kztest::tensorOf<double>(0, "scores", {2}, {0.5, 0.7}));
        kztest::expectKZError([&] { classifier(json::object())->forward(frame); }, KZ::ERR_NOT_SUPPORTED,
                              unsupported + "float64\n");
    }
    KZ::BasicTensorVector none;
    kztest::expectKZError([&] { classifier(json::object())->forward(none); }, KZ::ERR_INCORRECT_PARAMETER,
                          "Classification Postprocessor: the model produced no output tensor");

    // A tensor without elements is accepted, unlike a frame without tensors: the result is an
    // empty list, and only turning the softmax on makes it an error.
    KZ::BasicTensorVector empty;
    empty.push_back(kztest::tensorOf<float>(0, "scores", {0}, {}));
    EXPECT_EQ(classifier(json::object())->forward(empty), json::array());
    kztest::expectKZError([&] { classifier({{"OutputSoftmaxEn", true}})->forward(empty); },
                          KZ::ERR_OPERATION_FAILED, "Softmax failed: zero-sum data");
}

}  // namespace
