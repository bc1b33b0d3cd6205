// The post-processor factory: one row per type name and the class it makes.

#include <memory>
#include <string>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_postprocess_classification.h"
#include "Core/PrePostProcessors/kz_postprocess_dequantize.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_plates.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_ssd.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_tflite.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_yolo.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_yolov10.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8_obb.h"
#include "Core/PrePostProcessors/kz_postprocess_face.h"
#include "Core/PrePostProcessors/kz_postprocess_hand_detection.h"
#include "Core/PrePostProcessors/kz_postprocess_pose_detection.h"
#include "Core/PrePostProcessors/kz_postprocess_pose_detection_bodypix.h"
#include "Core/PrePostProcessors/kz_postprocess_pose_detection_yolov8.h"
#include "Core/PrePostProcessors/kz_postprocess_python.h"
#include "Core/PrePostProcessors/kz_postprocess_segmentation.h"
#include "Core/PrePostProcessors/kz_postprocess_segmentation_yolov8.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

namespace {

using PostprocessMaker = std::unique_ptr<Postprocess> (*)();

// One instantiation per class gives the table a plain function address. The return type is the
// base pointer for every T, since function pointers with different return types would not fit
// PostprocessMaker. T must derive from Postprocess and be default-constructible; parameters only
// arrive later, through configure().
template <typename T>
std::unique_ptr<Postprocess> make()
{
    return std::make_unique<T>();
}

// Holds a borrowed string literal and a function pointer, so the table itself creates no
// post-processor; an object exists only once a row's maker is called.
struct PostprocessType {
    const char* name;
    PostprocessMaker maker;
};

// Whole-name, case-sensitive matches; any other name gives the pass-through
// post-processor.
const PostprocessType kPostprocessTypes[] = {
    {"Classification", &make<ClassificationPostprocess>},
    {"Dequantization", &make<DequantizePostprocess>},
    {"Segmentation", &make<SegmentationPostprocess>},
    {"SegmentationYoloV8", &make<SegmentationPostprocessYoloV8>},
    {"FaceDetection", &make<FacePostprocess>},
    {"HandDetection", &make<HandDetectionPostprocess>},
    {"PoseDetection", &make<PoseDetectionPostprocess>},
    {"PoseDetectionYoloV8", &make<PosePostprocessYoloV8>},
    {"TFLiteDetection", &make<TFLiteDetectionPostprocess>},
    {"DetectionYoloPlates", &make<DetectionPostprocessYoloPlates>},
    {"DetectionYoloV8Plates", &make<DetectionPostprocessYoloV8Plates>},
    {"DetectionDamoYolo", &make<DetectionPostprocessDamoYolo>},
    {"DetectionYoloV8OBB", &make<DetectionPostprocessYoloV8OBB>},
    {"DetectionYoloV8", &make<DetectionPostprocessYoloV8>},
    {"DetectionYoloV10", &make<DetectionPostprocessYoloV10>},
    {"DetectionYoloHailo", &make<DetectionPostprocessYoloHailo>},
    {"DetectionYolo", &make<DetectionPostprocessYolo>},
    {"Detection", &make<DetectionPostprocess>},
    {"BodyPix", &make<BodyPixPostprocess>},
    {"Null", &make<NullPostprocess>},
};

// Picks the class and returns the object still unconfigured. The names in the table are distinct,
// so the order of its rows does not affect the result. Case matters: "Null" gives NullPostprocess,
// while "null" matches no row and gives the pass-through.
std::unique_ptr<Postprocess> postprocessorMake(const ModelParamsReadAccess& params)
{
    // Must come before the table lookup, because a Python file overrides even a type name that has
    // a row.
    if (!params.PythonFile_get(0).empty()) {
        return make<PythonPostprocess>();  // whatever the type name says
    }
    const std::string type = params.OutputPostprocessType_get(0);
    for (const PostprocessType& row : kPostprocessTypes) {
        if (type == row.name) {
            return row.maker();
        }
    }
    // A misspelled type name therefore ends here without an error.
    return make<PassThroughPostprocess>();
}

}  // namespace

// Callers receive an object that is already configured and own it alone.
std::unique_ptr<Postprocess> Postprocess::createPostprocess(const ModelParamsReadAccess& params)
{
    std::unique_ptr<Postprocess> postprocessor = postprocessorMake(params);
    // Called on the finished object, so the virtual call reaches the override of the chosen class,
    // such as the one that lays out the face anchors. A call from the base constructor would not.
    postprocessor->configure(params);  // a failure destroys the new object
    return postprocessor;
}

}  // namespace KZ
