#include "Core/PrePostProcessors/kz_postprocess_dequantize.h"

#include <nlohmann/json.hpp>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_tensor_type_traits.h"

namespace KZ {

json DequantizePostprocess::forward(BasicTensorVector& tensors)
{
    json result;  // stays null when there are no tensors
    for (BasicTensor& tensor : tensors) {
        const bool converted = tensor_detail::visitKZType(tensor.dataTypeGet(), [&tensor](auto tag) {
            tensor.dequantize<typename decltype(tag)::type, float>();
        });
        if (!converted) {
            KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED,
                         "Dequantize Postprocessor: not supported input tensor data type " + tensor.numpyTypeGet());
        }
        result.push_back(JsonHelper::tensorSerialize(tensor));
    }
    return result;
}

}  // namespace KZ
