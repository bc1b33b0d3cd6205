// A class count the document sets far beyond what the model's output holds
// costs a frame what the frame holds, not what the count says: one table of
// decoders whose work per frame a class count could size, each run on a small
// ordinary frame with "OutputNumClasses" 2147483647 while no single
// allocation may exceed 64 MiB (the old per-class table asked for 8 GiB).
// The result equals the one with a class count that fits the frame.

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/postprocess/allocation_cap.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

constexpr int kHugeClassCount = 2147483647;
constexpr size_t kAllocationCap = size_t{64} << 20;

struct Decoder {
    const char* name;
    int fitting_class_count;  // a count the frame holds
    json (*document)(int num_classes);
    KZ::BasicTensorVector (*frame)(int num_classes);
};

// --- YOLOv10: 17 rows of xmin, ymin, xmax, ymax, score, class id over four
// classes, with the per-class cap at work.
json yoloV10Document(int num_classes)
{
    return kztest::detectionDocument("DetectionYoloV10", 640, 640, num_classes,
                                     {{"OutputConfThreshold", 0.3}, {"MaxDetectionsPerClass", 3}});
}

KZ::BasicTensorVector yoloV10Frame(int /*num_classes*/)
{
    std::vector<float> rows;
    for (int i = 0; i < 17; ++i) {
        const float x = 10.0f * static_cast<float>(i);
        rows.insert(rows.end(), {x, x + 1, x + 20, x + 30, 0.2f + 0.05f * static_cast<float>(i),
                                 static_cast<float>(i % 4)});
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output", {1, 17, 6}, rows));
    return frame;
}

// --- Anchor-based YOLO on a 4 x 4 input with stride 8: the grid has no cell,
// so the head has no row, and its row length is the document's count alone.
json anchorYoloDocument(int num_classes)
{
    return kztest::detectionDocument("DetectionYolo", 4, 4, num_classes,
                                     {{"OutputYoloStrides", {8}}, {"OutputYoloAnchors", {{{1, 1}, {2, 2}, {3, 3}}}}});
}

KZ::BasicTensorVector anchorYoloFrame(int num_classes)
{
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "head", {1, 0, static_cast<size_t>(num_classes) + 5}, {}));
    return frame;
}

const Decoder kDecoders[] = {
    {"YoloV10", 4, yoloV10Document, yoloV10Frame},
    {"AnchorYoloWithoutRows", 1, anchorYoloDocument, anchorYoloFrame},
};

json forwardUnderCap(const json& document, KZ::BasicTensorVector frame)
{
    const auto postprocess = kztest::factoryMake(document);
    const kztest::AllocationCap cap(kAllocationCap);
    try {
        return postprocess->forward(frame);
    } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "an allocation of " << cap.largestRefused() << " bytes was asked for";
        return json();
    }
}

void PrintTo(const Decoder* decoder, std::ostream* out)
{
    *out << decoder->name;
}

class HugeClassCount : public ::testing::TestWithParam<const Decoder*> {};

TEST_P(HugeClassCount, CostsWhatTheFrameHoldsAndDecodesAsAFittingCount)
{
    const Decoder& decoder = *GetParam();
    const json huge = forwardUnderCap(decoder.document(kHugeClassCount), decoder.frame(kHugeClassCount));
    KZ::BasicTensorVector fitting_frame = decoder.frame(decoder.fitting_class_count);
    const json fitting = kztest::factoryForward(decoder.document(decoder.fitting_class_count), fitting_frame);
    EXPECT_EQ(huge, fitting);
}

INSTANTIATE_TEST_SUITE_P(Decoders, HugeClassCount, ::testing::ValuesIn([] {
                             std::vector<const Decoder*> decoders;
                             for (const Decoder& decoder : kDecoders) {
                                 decoders.push_back(&decoder);
                             }
                             return decoders;
                         }()),
                         [](const ::testing::TestParamInfo<const Decoder*>& info) { return std::string(info.param->name); });

// The cap itself: a request beyond it fails on this thread while the cap lives.
TEST(AllocationCap, RefusesLargerRequestsOnlyWhileItLives)
{
    {
        const kztest::AllocationCap cap(1 << 20);
        EXPECT_THROW(std::vector<char>(2 << 20), std::bad_alloc);
        EXPECT_EQ(cap.largestRefused(), size_t{2} << 20);
        EXPECT_NO_THROW(std::vector<char>(1 << 20));
    }
    EXPECT_NO_THROW(std::vector<char>(2 << 20));
}

}  // namespace
