#include "Core/PrePostProcessors/kz_postprocess_classification.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "DNN/Net/kz_sw_ops.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

namespace {

// Class indices of the finite scores from the highest down; among equal
// scores the higher index first. A NaN or infinite score is no ranking of a
// class: it is left out.
std::vector<size_t> finiteRankingFromHighest(const float* scores, size_t count)
{
    std::vector<size_t> ascending = argsort(scores, count, true);
    ascending.erase(std::remove_if(ascending.begin(), ascending.end(),
                                   [scores](size_t index) { return !std::isfinite(scores[index]); }),
                    ascending.end());
    return std::vector<size_t>(ascending.rbegin(), ascending.rend());
}


}  // namespace

void ClassificationPostprocess::configure(const ModelParamsReadAccess& params)
{
    Postprocess::configure(params);
    m_top_k = params.OutputTopK_get(0);
}

json ClassificationPostprocess::forward(BasicTensorVector& tensors)
{
    if (tensors.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Classification Postprocessor: the model produced no output tensor");
    }
    BasicTensor& tensor = tensors.front();
    if (tensor.dataTypeGet() == KZ_UINT8) {
        tensor.dequantize<uint8_t, float>();
    }
    if (tensor.dataTypeGet() != KZ_FLT) {
        KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED,
                     "Classification Postprocessor: not supported output tensor data type " + tensor.numpyTypeGet());
    }
    const size_t count = static_cast<size_t>(tensor.m_linear_size);
    float* const scores = tensor.data<float>();
    if (count > 0 && scores == nullptr) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "Classification Postprocessor: the output tensor has " + std::to_string(count) +
                         " elements but no data");
    }

    const std::vector<size_t> ranking = finiteRankingFromHighest(scores, count);
    if (m_OutputSoftmaxEn) {
        finiteSoftmax(scores, count);  // keeps the order, so the ranking stays valid
    }

    const bool top_k = m_top_k > 0;
    const size_t listed = top_k && m_top_k < ranking.size() ? static_cast<size_t>(m_top_k) : ranking.size();
    json result = json::array();
    for (size_t rank = 0; rank < listed; ++rank) {
        const size_t class_index = ranking[rank];
        const float score = scores[class_index];
        if (!top_k && !(std::fabs(static_cast<double>(score)) >= m_OutputConfThreshold)) {
            break;
        }
        const int64_t category_id = static_cast<int64_t>(class_index) - m_OutputClassIDAdjustment;
        json entry = json::object();
        entry["category_id"] = category_id;
        entry["label"] = category_id < 0 ? std::string("background") : labelGet(static_cast<int>(category_id));
        entry["score"] = static_cast<double>(score);
        result.push_back(std::move(entry));
    }
    return result;
}

}  // namespace KZ
