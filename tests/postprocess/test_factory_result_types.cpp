/*
 * Checks that the type name in a model document decides which concrete class createPostprocess
 * returns, by building a document around each name and casting the result.
 */
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_classification.h"
#include "Core/PrePostProcessors/kz_postprocess_dequantize.h"
#include "Core/PrePostProcessors/kz_postprocess_face.h"
#include "Core/PrePostProcessors/kz_postprocess_hand_detection.h"
#include "Core/PrePostProcessors/kz_postprocess_segmentation.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

template <typename T>
bool makes(const char* type)
{
    const KZ::json document = kztest::detectionDocument(type, 128, 128, 1);
    const std::unique_ptr<KZ::Postprocess> made = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document));
    // The cast yields null both for an empty pointer and for an object of another class, so false
    // does not tell which of the two the factory gave. An exception would fail the test instead.
    return dynamic_cast<T*>(made.get()) != nullptr;
}

TEST(PostprocessFactory, MakesTheResultPostprocessorsByTypeName)
{
    EXPECT_TRUE(makes<KZ::ClassificationPostprocess>("Classification"));
    EXPECT_TRUE(makes<KZ::DequantizePostprocess>("Dequantization"));
    EXPECT_TRUE(makes<KZ::SegmentationPostprocess>("Segmentation"));
    EXPECT_TRUE(makes<KZ::FacePostprocess>("FaceDetection"));
    EXPECT_TRUE(makes<KZ::HandDetectionPostprocess>("HandDetection"));
    EXPECT_FALSE(makes<KZ::SegmentationPostprocess>("segmentation"));  // names match case-sensitively
}

}  // namespace
