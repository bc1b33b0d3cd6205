// The post-processor factory: the table of type names and the classes they choose.

#include <string>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

namespace {

// Type names of post-processors whose classes are not part of this build yet.
const char* const kTypesNotSupportedYet[] = {
    "Classification",  "Dequantization",        "Segmentation",          "SegmentationYoloV8",
    "FaceDetection",   "HandDetection",         "PoseDetection",         "PoseDetectionYoloV8",
    "TFLiteDetection", "DetectionYoloPlates",   "DetectionYoloV8Plates", "DetectionDamoYolo",
    "DetectionYoloV8OBB", "DetectionYoloV8",    "DetectionYoloV10",      "DetectionYoloHailo",
    "DetectionYolo",   "Detection",             "BodyPix",
};

[[noreturn]] void typeNotSupportedYet(const std::string& what)
{
    KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "Postprocessor: " + what + " is not supported yet");
}

std::unique_ptr<Postprocess> postprocessorMake(const ModelParamsReadAccess& params)
{
    if (!params.PythonFile_get(0).empty()) {
        typeNotSupportedYet("Python post-processing");
    }
    const std::string type = params.OutputPostprocessType_get(0);
    for (const char* name : kTypesNotSupportedYet) {
        if (type == name) {
            typeNotSupportedYet("post-processing type '" + type + "'");
        }
    }
    if (type == "Null") {
        return std::make_unique<NullPostprocess>();
    }
    return std::make_unique<PassThroughPostprocess>();
}

}  // namespace

std::unique_ptr<Postprocess> Postprocess::createPostprocess(const ModelParamsReadAccess& params)
{
    std::unique_ptr<Postprocess> postprocessor = postprocessorMake(params);
    postprocessor->configure(params);
    return postprocessor;
}

}  // namespace KZ
