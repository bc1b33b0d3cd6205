// The post-processor factory: one row per type name and the class it makes.

#include <memory>
#include <string>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"
#include "Core/PrePostProcessors/kz_postprocess_python.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

namespace {

using PostprocessMaker = std::unique_ptr<Postprocess> (*)();

template <typename T>
std::unique_ptr<Postprocess> make()
{
    return std::make_unique<T>();
}

struct PostprocessType {
    const char* name;
    PostprocessMaker maker;  // null: the class is not part of this build yet
};

// Whole-name, case-sensitive matches; any other name gives the pass-through
// post-processor. A post-processor that joins the build fills in its row.
const PostprocessType kPostprocessTypes[] = {
    {"Classification", nullptr},
    {"Dequantization", nullptr},
    {"Segmentation", nullptr},
    {"SegmentationYoloV8", nullptr},
    {"FaceDetection", nullptr},
    {"HandDetection", nullptr},
    {"PoseDetection", nullptr},
    {"PoseDetectionYoloV8", nullptr},
    {"TFLiteDetection", nullptr},
    {"DetectionYoloPlates", nullptr},
    {"DetectionYoloV8Plates", nullptr},
    {"DetectionDamoYolo", nullptr},
    {"DetectionYoloV8OBB", nullptr},
    {"DetectionYoloV8", &make<DetectionPostprocessYoloV8>},
    {"DetectionYoloV10", nullptr},
    {"DetectionYoloHailo", nullptr},
    {"DetectionYolo", nullptr},
    {"Detection", nullptr},
    {"BodyPix", nullptr},
    {"Null", &make<NullPostprocess>},
};

[[noreturn]] void typeNotSupportedYet(const std::string& what)
{
    KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "Postprocessor: " + what + " is not supported yet");
}

std::unique_ptr<Postprocess> postprocessorMake(const ModelParamsReadAccess& params)
{
    if (!params.PythonFile_get(0).empty()) {
        return make<PythonPostprocess>();  // whatever the type name says
    }
    const std::string type = params.OutputPostprocessType_get(0);
    for (const PostprocessType& row : kPostprocessTypes) {
        if (type == row.name) {
            if (row.maker == nullptr) {
                typeNotSupportedYet("post-processing type '" + type + "'");
            }
            return row.maker();
        }
    }
    return make<PassThroughPostprocess>();
}

}  // namespace

std::unique_ptr<Postprocess> Postprocess::createPostprocess(const ModelParamsReadAccess& params)
{
    std::unique_ptr<Postprocess> postprocessor = postprocessorMake(params);
    postprocessor->configure(params);  // a failure destroys the new object
    return postprocessor;
}

}  // namespace KZ
