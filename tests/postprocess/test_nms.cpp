/*
 * Pins down the selection rules of KZ::NMS: the overlap measures, the greedy loop, and the regular
 * and fast cores built for many boxes and classes. The helpers regular() and fast() run a core on
 * a new NMS object and gather its return value and output vectors in a Selection, which entries()
 * reduces to ordered (box, class) pairs. Scores are laid out box by box, one column per class.
 * Most expectations concern edges: ties, values equal to a threshold, limits, NaN, and failed
 * checks that must leave the outputs alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_detection_nms.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using Box = KZ::NMS::BoxCornerEnc;

// Parallel vectors: entry i of each describes one detection. A box index can occur more than once,
// with different classes.
struct Selection {
    std::vector<int> indices;
    std::vector<Box> boxes;
    std::vector<int> class_ids;
    std::vector<float> scores;
};

// The defaults of 100 are far above the box and class counts used here, so a limit has an effect
// only where a test lowers it.
struct Limits {
    float score_threshold = 0.5f;
    float iou_threshold = 0.5f;
    int max_detections = 100;
    int per_class_or_per_box = 100;  // regular: per class; fast: classes per detection
};

Selection regular(const std::vector<Box>& boxes, const std::vector<float>& scores, size_t classes, Limits limits = {})
{
    Selection s;
    s.indices = KZ::NMS().NonMaxSuppressionRegularCore(boxes, scores, classes, limits.score_threshold,
                                                       limits.iou_threshold, limits.max_detections,
                                                       limits.per_class_or_per_box, s.boxes, s.class_ids, s.scores);
    return s;
}

// One class per box unless the limits say otherwise.
Selection fast(const std::vector<Box>& boxes, const std::vector<float>& scores, int classes,
               Limits limits = Limits{0.5f, 0.5f, 100, 1},
               const KZ::BasicTensorVector& side = {})
{
    // With no side tensors the boxes are compared as axis-aligned corners. A float angle tensor in
    // side makes the core read the same four values as centre and size.
    Selection s;
    s.indices = KZ::NMS().NonMaxSuppressionFastCore(boxes, scores, classes, limits.score_threshold,
                                                    limits.iou_threshold, limits.max_detections,
                                                    limits.per_class_or_per_box, s.boxes, s.class_ids, s.scores, side);
    return s;
}

using Entries = std::vector<std::pair<int, int>>;  // (box index, class id)

// The order is kept, so comparing the result checks the ranking as well as the choice.
Entries entries(const Selection& s)
{
    Entries result;
    for (size_t i = 0; i < s.indices.size(); ++i) {
        result.emplace_back(s.indices[i], s.class_ids[i]);
    }
    return result;
}

// Area 100, which keeps the overlap fractions easy to work out by hand.
const Box kUnit{0, 0, 10, 10};
const Limits kOneClass{0.5f, 0.5f, 100, 1};

TEST(IOUCompute, AreasOverlapsAndDegenerateBoxes)
{
    // 100 / (100 + 100 - 100) is exactly 1, so no tolerance is needed.
    EXPECT_EQ(KZ::NMS::IOUCompute(kUnit, kUnit), 1.0f);
    EXPECT_EQ(KZ::NMS::IOUCompute(kUnit, Box{20, 20, 30, 30}), 0.0f);
    // Half overlap along x: intersection 50, union 150.
    EXPECT_FLOAT_EQ(KZ::NMS::IOUCompute(kUnit, Box{0, 5, 10, 15}), 50.0f / 150.0f);
    EXPECT_EQ(KZ::NMS::IOUCompute(Box{0, 0, 0, 10}, kUnit), 0.0f);    // zero area
    // Both extents are -10 and their product is +100, so the sign of the area alone would not
    // reveal the inverted box.
    EXPECT_EQ(KZ::NMS::IOUCompute(kUnit, Box{10, 10, 0, 0}), 0.0f);   // negative extents
}

TEST(NonMaxSuppressionDo, KeptValueFirstAndNoComparisonWithSuppressedOnes)
{
    // Records the arguments to show that the kept value comes first and the candidate second.
    std::vector<std::pair<int, int>> calls;
    // 10 suppresses 20; 20 would suppress 30 but is never asked.
    const auto kept = KZ::NMS::NonMaxSuppressionDo(5, {10, 20, 30}, [&](int a, int b) {
        calls.emplace_back(a, b);
        return a == 10 && b == 20;
    });
    EXPECT_EQ(kept, (std::vector<int>{10, 30}));
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{10, 20}, {10, 30}}));
    // The predicate suppresses nothing here, so it is the limit of 1 that ends the selection after
    // the first value.
    EXPECT_EQ(KZ::NMS::NonMaxSuppressionDo(1, {10, 20, 30}, [](int, int) { return false; }), std::vector<int>{10});
    // A negative limit is an error, not a way to ask for unlimited results.
    EXPECT_THROW(KZ::NMS::NonMaxSuppressionDo(-1, {10}, [](int, int) { return false; }), std::length_error);
}

TEST(RegularCore, IdenticalBoxesSuppressUnlessTheThresholdIsOne)
{
    const std::vector<Box> boxes = {kUnit, kUnit};
    EXPECT_EQ(entries(regular(boxes, {0.9f, 0.8f}, 1)), (Entries{{0, 0}}));
    Limits no_suppression;
    // An overlap has to exceed the threshold to suppress, and identical boxes reach exactly 1, so
    // at 1.0 both stay.
    no_suppression.iou_threshold = 1.0f;
    no_suppression.per_class_or_per_box = 1;  // no per-class limit either at 1.0
    // The higher score is now on box 1, which shows that the result is still sorted by score when
    // nothing is suppressed.
    const Selection both = regular(boxes, {0.8f, 0.9f}, 1, no_suppression);
    EXPECT_EQ(entries(both), (Entries{{1, 0}, {0, 0}}));
    EXPECT_EQ(both.scores, (std::vector<float>{0.9f, 0.8f}));
}

TEST(BothCores, OverlapEqualToTheThresholdDoesNotSuppress)
{
    const std::vector<Box> boxes = {kUnit, Box{0, 5, 10, 15}};
    Limits at_overlap;
    // Taking the threshold from the same function makes it equal to the overlap to the last bit; a
    // literal 1/3 might round differently.
    at_overlap.iou_threshold = KZ::NMS::IOUCompute(boxes[0], boxes[1]);
    EXPECT_EQ(regular(boxes, {0.9f, 0.8f}, 1, at_overlap).indices.size(), 2u);
    EXPECT_EQ(fast(boxes, {0.9f, 0.8f}, 1, at_overlap).indices.size(), 2u);
    // One float step lower, the same overlap is strictly greater than the threshold, and the
    // second box goes.
    at_overlap.iou_threshold = std::nextafter(at_overlap.iou_threshold, 0.0f);
    EXPECT_EQ(regular(boxes, {0.9f, 0.8f}, 1, at_overlap).indices.size(), 1u);
    EXPECT_EQ(fast(boxes, {0.9f, 0.8f}, 1, at_overlap).indices.size(), 1u);
}

TEST(BothCores, ZeroAreaBoxesSuppressNothingAndScoresAtTheThresholdCount)
{
    Limits zero_threshold;
    // At 0 the slightest positive overlap suppresses, so both boxes stay only because a box
    // without area has an overlap of exactly 0.
    zero_threshold.iou_threshold = 0.0f;
    const std::vector<Box> boxes = {Box{0, 0, 0, 10}, kUnit};
    EXPECT_EQ(regular(boxes, {0.9f, 0.8f}, 1, zero_threshold).indices.size(), 2u);
    EXPECT_EQ(fast(boxes, {0.9f, 0.8f}, 1, zero_threshold).indices.size(), 2u);

    const std::vector<Box> apart = {kUnit, Box{20, 20, 30, 30}};
    // A score equal to the threshold passes, while an overlap equal to its threshold does not
    // suppress: the two comparisons treat equality differently.
    EXPECT_EQ(entries(regular(apart, {0.5f, 0.49f}, 1)), (Entries{{0, 0}}));
    EXPECT_EQ(entries(fast(apart, {0.5f, 0.49f}, 1)), (Entries{{0, 0}}));
}

TEST(BothCores, EqualScoresKeepBoxOrderThenClassOrder)
{
    const std::vector<Box> apart = {kUnit, Box{20, 20, 30, 30}, Box{40, 40, 50, 50}};
    // Two classes, every score 0.7: regular lists class 0's boxes then class 1's.
    const std::vector<float> flat(6, 0.7f);
    EXPECT_EQ(entries(regular(apart, flat, 2)), (Entries{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
    // With one class per box, the tie between the two columns goes to class 0, so class 1 does not
    // appear.
    EXPECT_EQ(entries(fast(apart, flat, 2)), (Entries{{0, 0}, {1, 0}, {2, 0}}));
}

TEST(BothCores, LeadingBackgroundColumnIsSkippedAndTwoExtraColumnsFail)
{
    const std::vector<Box> boxes = {kUnit};
    // Rows of 3 for 2 classes: column 0 is background, never selected.
    const std::vector<float> with_background = {0.99f, 0.2f, 0.6f};
    // Three columns less 2 classes give an offset of 1, so column 2 with 0.6 is reported as class
    // 1. Column 0 is ignored despite its 0.99.
    const Selection r = regular(boxes, with_background, 2);
    EXPECT_EQ(entries(r), (Entries{{0, 1}}));
    EXPECT_EQ(r.scores, std::vector<float>{0.6f});
    EXPECT_EQ(entries(fast(boxes, with_background, 2)), (Entries{{0, 1}}));

    // Declaring one class leaves an offset of 3 - 1 = 2, and only a single extra column is
    // accepted.
    kztest::expectKZError([&] { regular(boxes, with_background, 1); }, KZ::ERR_EXECUTION_FAILED,
                          "0 <= label_offset <= 1");
    kztest::expectKZError([&] { fast(boxes, with_background, 1); }, KZ::ERR_EXECUTION_FAILED,
                          "0 <= label_offset <= 1");
}

TEST(RegularCore, LimitsPerClassAndOverall)
{
    const std::vector<Box> apart = {kUnit, Box{20, 20, 30, 30}, Box{40, 40, 50, 50}};
    // Box i scores highest in class i; every class passes once per box.
    const std::vector<float> scores = {0.9f, 0.6f, 0.55f,  //
                                       0.6f, 0.8f, 0.6f,   //
                                       0.55f, 0.6f, 0.7f};
    Limits one_per_class;
    // Class 0 passes for all three boxes with 0.9, 0.6 and 0.55, but only its best is kept; the
    // other classes work likewise.
    one_per_class.per_class_or_per_box = 1;
    EXPECT_EQ(entries(regular(apart, scores, 3, one_per_class)), (Entries{{0, 0}, {1, 1}, {2, 2}}));
    // The overall cut follows the ranking by score, so class 2 with 0.7 is the one lost.
    one_per_class.max_detections = 2;
    EXPECT_EQ(entries(regular(apart, scores, 3, one_per_class)), (Entries{{0, 0}, {1, 1}}));
    Limits none;
    // A limit of 0 is valid and gives empty outputs, not an error.
    none.max_detections = 0;
    const Selection empty = regular(apart, scores, 3, none);
    EXPECT_TRUE(empty.indices.empty() && empty.boxes.empty() && empty.scores.empty());
}

TEST(RegularCore, EqualScoresAtTheCutKeepTheEarlierClassThenBoxOrder)
{
    const std::vector<Box> apart = {kUnit, Box{20, 20, 30, 30}, Box{40, 40, 50, 50}};
    const std::vector<float> scores = {0.7f, 0.0f, 0.9f,  //
                                       0.0f, 0.7f, 0.7f,  //
                                       0.7f, 0.7f, 0.0f};
    // After the single 0.9, five entries tie at 0.7. A limit of 4 cuts inside class 1, keeping box
    // 1 and dropping box 2.
    const std::pair<int, Entries> cases[] = {
        {1, {{0, 2}}},
        {3, {{0, 2}, {0, 0}, {2, 0}}},
        {4, {{0, 2}, {0, 0}, {2, 0}, {1, 1}}},
        {100, {{0, 2}, {0, 0}, {2, 0}, {1, 1}, {2, 1}, {1, 2}}},
    };
    // The boxes lie apart, so overlap removes nothing, and a difference from the wanted list can
    // only come from the ranking or the cut.
    for (const auto& [max_detections, want] : cases) {
        Limits limits;
        limits.max_detections = max_detections;
        EXPECT_EQ(entries(regular(apart, scores, 3, limits)), want) << max_detections;
        limits.iou_threshold = 1.0f;  // no suppression at all: the same order and cut
        EXPECT_EQ(entries(regular(apart, scores, 3, limits)), want) << max_detections;
    }
}

TEST(FastCore, ThresholdOneKeepsEveryBoxBeyondTheLimit)
{
    const std::vector<Box> boxes = {kUnit, kUnit, kUnit};
    Limits limits;
    // At 1.0 the fast core does not apply max_detections: all three boxes return, ordered 0.9,
    // 0.7, 0.6. A caller using this threshold cannot rely on the limit.
    limits.iou_threshold = 1.0f;
    limits.max_detections = 1;
    EXPECT_EQ(fast(boxes, {0.6f, 0.9f, 0.7f}, 1, limits).indices, (std::vector<int>{1, 2, 0}));
    limits.iou_threshold = 0.5f;
    EXPECT_EQ(fast(boxes, {0.6f, 0.9f, 0.7f}, 1, limits).indices, (std::vector<int>{1}));
}

TEST(FastCore, SeveralClassesPerBoxTestOnlyTheBest)
{
    const std::vector<Box> boxes = {kUnit, Box{20, 20, 30, 30}};
    Limits two;
    // The score threshold is applied to a box's best class alone. Box 0 passes with 0.9 and so
    // also reports class 2 at 0.3, below the threshold of 0.5; box 1 fails with 0.4 and is dropped
    // whole.
    two.per_class_or_per_box = 2;
    const Selection s = fast(boxes, {0.9f, 0.05f, 0.3f, /* box 1: best 0.4 */ 0.4f, 0.1f, 0.2f}, 3, two);
    EXPECT_EQ(entries(s), (Entries{{0, 0}, {0, 2}}));
    EXPECT_EQ(s.scores, (std::vector<float>{0.9f, 0.3f}));
    // At the boundary of the best two, the lower class id wins among equal scores.
    EXPECT_EQ(entries(fast({kUnit}, {0.6f, 0.6f, 0.6f}, 3, two)), (Entries{{0, 0}, {0, 1}}));
    // Class 3 leads with 0.7, and the remaining place goes to class 1 over class 2, both at 0.6.
    EXPECT_EQ(entries(fast({kUnit}, {0.2f, 0.6f, 0.6f, 0.7f}, 4, two)), (Entries{{0, 3}, {0, 1}}));
}

// The class a left-to-right scan keeps when it moves on only for a strictly
// greater score, in rows long enough for every lane and group of the search.
int scanBestClass(const std::vector<float>& row)
{
    // A comparison with NaN is false, so a NaN in a later column is passed over, while one in
    // column 0 stays the best to the end. The row must not be empty, since callers read the score
    // at the returned index.
    int best = 0;
    for (size_t c = 1; c < row.size(); ++c) {
        if (row[c] > row[static_cast<size_t>(best)]) {
            best = static_cast<int>(c);
        }
    }
    return best;
}

TEST(FastCore, BestClassIsTheFirstOfTheHighestScoreWhateverTheRowLength)
{
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        size_t classes;
        float others;                                   // the score of every class not listed
        std::vector<std::pair<size_t, float>> scores;  // (class, score)
    };
    const Case cases[] = {
        {"tie in two groups", 80, 0.25f, {{37, 0.9f}, {70, 0.9f}}},
        {"tie in one lane", 80, 0.25f, {{20, 0.9f}, {36, 0.9f}}},
        {"tie with the later class in an earlier lane", 80, 0.25f, {{5, 0.9f}, {18, 0.9f}}},
        {"last class", 80, 0.25f, {{79, 0.9f}}},
        {"first class against a later tie", 80, 0.25f, {{0, 0.9f}, {64, 0.9f}}},
        {"only in the tail", 83, 0.25f, {{81, 0.9f}}},
        {"tail ties with a lane", 83, 0.25f, {{20, 0.9f}, {82, 0.9f}}},
        {"all in the tail", 15, 0.25f, {{14, 0.9f}, {3, 0.8f}}},
        {"one group", 16, 0.25f, {{15, 0.9f}, {0, 0.9f}}},
        {"NaN scores are passed over", 40, 0.25f, {{3, nan}, {19, nan}, {33, 0.8f}}},
        {"NaN first stays and is dropped", 40, 0.25f, {{0, nan}, {5, 0.9f}}},
        {"zeros of both signs tie", 24, -0.75f, {{0, -0.0f}, {17, 0.0f}}},
        {"infinity wins", 24, 0.25f, {{6, inf}, {7, 0.9f}}},
        {"negative scores", 20, -0.75f, {{2, -0.5f}, {9, -0.1f}}},
    };
    for (const Case& c : cases) {
        std::vector<float> row(c.classes, c.others);
        for (const auto& [at, score] : c.scores) {
            row[at] = score;
        }
        const int want = scanBestClass(row);
        const float want_score = row[static_cast<size_t>(want)];
        // The score threshold of -1 lies below the lowest score in the table, -0.75, so the rows
        // of negative scores also yield a class to compare.
        const Limits anything{-1.0f, 0.5f, 100, 1};
        const Selection s = fast({kUnit}, row, static_cast<int>(c.classes), anything);
        // Written as a negated >= so that NaN takes this branch too; a plain < would be false for
        // it. Such a box must not be selected.
        if (!(want_score >= anything.score_threshold)) {
            EXPECT_TRUE(s.indices.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(s.class_ids.size(), 1u) << c.name;
        EXPECT_EQ(s.class_ids[0], want) << c.name;
        // -0.0 and 0.0 compare equal, so the sign bit is what shows that the reported score came
        // from the winning class.
        EXPECT_EQ(std::signbit(s.scores[0]), std::signbit(want_score)) << c.name;
    }
}

TEST(FastCore, AnglesMakeBoxesRotatedSeparatedByClassUnlessAgnostic)
{
    // Centre y, centre x, height, width: two near-identical rotated boxes of different classes.
    const std::vector<Box> rotated = {Box{50, 50, 20, 40}, Box{51, 50, 20, 40}};
    // Box 0 is best in class 0 with 0.9 and box 1 in class 1 with 0.8, so the boxes compete only
    // if classes are ignored.
    const std::vector<float> scores = {0.9f, 0.1f, 0.1f, 0.8f};
    KZ::BasicTensorVector side;
    side.push_back(kztest::tensorOf<float>(0, "angle", {2}, {0.3f, 0.3f}));
    EXPECT_EQ(fast(rotated, scores, 2, kOneClass, side).indices, (std::vector<int>{0, 1}));
    // The tensor's name selects the mode: with this one the classes no longer keep the boxes
    // apart, and the lower score is suppressed.
    side[0].m_name = "angle_agnostic";
    EXPECT_EQ(fast(rotated, scores, 2, kOneClass, side).indices, (std::vector<int>{0}));

    // Non-float angles fall back to axis-aligned IoU of the same four values,
    // which here read as disjoint boxes (ymin 50 > ymax 20): nothing is suppressed.
    KZ::BasicTensorVector int_angles;
    int_angles.push_back(kztest::tensorOf<int32_t>(0, "angle_agnostic", {2}, {0, 0}));
    EXPECT_EQ(fast(rotated, scores, 2, kOneClass, int_angles).indices, (std::vector<int>{0, 1}));
}

TEST(FastCore, ProbabilisticOverlapEqualToTheThresholdSuppresses)
{
    const std::vector<Box> rotated = {Box{50, 50, 20, 40}, Box{58, 47, 30, 20}};
    const float angle_a = 0.2f;
    const float angle_b = 1.1f;
    const int class_zero = 0;
    Limits at_overlap;
    // The threshold is computed from the same boxes and angles, so it matches the overlap exactly.
    at_overlap.iou_threshold = KZ::NMS::IOUProbCompute(rotated[0], angle_a, class_zero, rotated[1], angle_b, class_zero);
    // The boxes must really overlap, or the equality checked below would say nothing about
    // suppression.
    ASSERT_GT(at_overlap.iou_threshold, 0.0f);
    KZ::BasicTensorVector side;
    side.push_back(kztest::tensorOf<float>(0, "angle", {2}, {angle_a, angle_b}));
    // Equality suppresses here, unlike with axis-aligned boxes, where the overlap has to exceed
    // the threshold.
    EXPECT_EQ(fast(rotated, {0.9f, 0.8f}, 1, at_overlap, side).indices, (std::vector<int>{0}));
    at_overlap.iou_threshold = std::nextafter(at_overlap.iou_threshold, 1.0f);
    EXPECT_EQ(fast(rotated, {0.9f, 0.8f}, 1, at_overlap, side).indices, (std::vector<int>{0, 1}));
}

TEST(IOUProbCompute, SelfAtTheClampAndOtherClassesApart)
{
    const Box box{50, 60, 20, 30};
    const float angle = 0.7f;
    const int zero = 0;
    const int one = 1;
    // The distance of a box to itself is clamped at 1e-7.
    const float at_clamp = 1.0f - std::sqrt(1.0f - std::exp(-1e-7f) + 1e-7f);
    EXPECT_FLOAT_EQ(KZ::NMS::IOUProbCompute(box, angle, zero, box, angle, zero), at_clamp);
    EXPECT_NEAR(at_clamp, 0.9995318, 1e-6);
    EXPECT_EQ(KZ::NMS::IOUProbCompute(box, angle, zero, box, angle, one), 0.0f);
}

TEST(FastCore, ShortAngleTensorIsAnErrorInsteadOfAnOverread)
{
    const std::vector<Box> boxes = {Box{50, 50, 20, 40}, Box{51, 50, 20, 40}, Box{90, 90, 5, 5}};
    KZ::BasicTensorVector side;
    side.push_back(kztest::tensorOf<float>(0, "angle", {2}, {0.1f, 0.2f}));
    Selection s;
    // A marker value, which shows afterwards that the failed call did not clear or fill the
    // vector. The core is called directly because fast() would lose its Selection when the error
    // is raised.
    s.class_ids = {7};
    kztest::expectKZError(
        [&] {
            KZ::NMS().NonMaxSuppressionFastCore(boxes, {0.9f, 0.8f, 0.7f}, 1, 0.5f, 0.5f, 10, 1, s.boxes,
                                                s.class_ids, s.scores, side);
        },
        KZ::ERR_INCONSISTENT_DATA, "the angle tensor 'angle' holds 2 angles, fewer than the 3 candidate boxes");
    EXPECT_EQ(s.class_ids, std::vector<int>{7});  // untouched
}

TEST(BothCores, ChecksRaiseBeforeTouchingTheOutputs)
{
    struct Case {
        std::vector<Box> boxes;
        std::vector<float> scores;
        int classes_per_box;
        const char* text;
    } cases[] = {
        {{}, {}, 1, "num_boxes > 0"},
        {{kUnit, kUnit}, {0.9f}, 1, "the number of known classes"},
        {{kUnit}, {0.9f}, 0, "num_categories_per_anchor > 0"},
    };
    for (const Case& c : cases) {
        Selection s;
        s.scores = {42.0f};
        kztest::expectKZError(
            [&] {
                KZ::NMS().NonMaxSuppressionFastCore(c.boxes, c.scores, 1, 0.5f, 0.5f, 10, c.classes_per_box, s.boxes,
                                                    s.class_ids, s.scores, {});
            },
            KZ::ERR_EXECUTION_FAILED, c.text);
        EXPECT_EQ(s.scores, std::vector<float>{42.0f});
        // The count of classes per box is an argument of the fast core alone. With the last case's
        // single box and score the regular core has valid input and would raise nothing.
        if (c.classes_per_box > 0) {
            kztest::expectKZError(
                [&] {
                    KZ::NMS().NonMaxSuppressionRegularCore(c.boxes, c.scores, 1, 0.5f, 0.5f, 10, 10, s.boxes,
                                                           s.class_ids, s.scores);
                },
                KZ::ERR_EXECUTION_FAILED, c.text);
        }
    }
}

TEST(BothCores, NaNScoresAreNeverSelected)
{
    const float nan = std::nanf("");
    const std::vector<Box> apart = {kUnit, Box{20, 20, 30, 30}};
    EXPECT_EQ(entries(regular(apart, {nan, 0.7f}, 1)), (Entries{{1, 0}}));
    // Box 0 has NaN in its first column, which stays its best class, so the box is dropped
    // although class 1 holds 0.9. Box 1 is reported with class 0 at 0.7.
    EXPECT_EQ(entries(fast(apart, {nan, 0.9f, 0.7f, 0.6f}, 2)), (Entries{{1, 0}}));
}

}  // namespace
