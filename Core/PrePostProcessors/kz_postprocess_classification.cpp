#include "Core/PrePostProcessors/kz_postprocess_classification.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DNN/Net/kz_sw_ops.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

namespace {

// Class indices from the highest score down; among equal scores the higher
// index first. NaN scores rank below every number.
std::vector<size_t> rankingFromHighest(const float* scores, size_t count)
{
    // The ascending order holds the NaN entries last, in index order.
    const std::vector<size_t> ascending = argsort(scores, count, true);
    size_t numbers = count;
    while (numbers > 0 && std::isnan(scores[ascending[numbers - 1]])) {
        --numbers;
    }
    std::vector<size_t> ranking(ascending.rbegin() + static_cast<std::ptrdiff_t>(count - numbers), ascending.rend());
    ranking.insert(ranking.end(), ascending.begin() + static_cast<std::ptrdiff_t>(numbers), ascending.end());
    return ranking;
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

    const std::vector<size_t> ranking = rankingFromHighest(scores, count);
    if (m_OutputSoftmaxEn) {
        Softmax(scores, scores, count);  // keeps the order, so the ranking stays valid
    }

    const bool top_k = m_top_k > 0;
    const size_t listed = top_k && m_top_k < count ? static_cast<size_t>(m_top_k) : count;
    json result = json::array();
    for (size_t rank = 0; rank < listed; ++rank) {
        const size_t class_index = ranking[rank];
        const float score = scores[class_index];
        // Negated comparison: a NaN score ends the list as a low one does.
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
