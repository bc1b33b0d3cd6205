#include "Core/PrePostProcessors/kz_preprocess_quant_scale.h"

#include <cmath>

#include "Utilities/kz_model_parameters.h"

namespace KZ {

float quantScaleUsed(const ModelParamsReadAccess& params, size_t input_index)
{
    const float scale = params.InputQuantScale_get(input_index);
    if (std::isnormal(scale) && scale > 0.0f) {
        return scale;
    }
    // The parameter that holds it: the default, 1, never comes here.
    const char* const section = KZ_PARAM_SECTION(PRE_PROCESS);
    const char* const key =
        params.paramExist(section, "InputQuantScale", input_index, &ModelParamsReadAccess::None_exist)
            ? "InputQuantScale"
            : "InputImgQuantScale";
    params.paramRefuse(section, key, input_index,
                       "holds a quantisation scale that is not a positive normal single-precision number");
}

}  // namespace KZ
