#pragma once
// Classification: ranks the classes of a score vector and lists the best ones
// ("Classification").

#include <cstdint>

#include "Core/PrePostProcessors/kz_postprocess_base.h"

namespace KZ {

class ClassificationPostprocess : public Postprocess {
public:
    // The base configuration, then OutputTopK (0: the confidence threshold selects).
    void configure(const ModelParamsReadAccess& params) override;

    // Reads the first tensor's elements as one score per class, whatever its
    // shape. A uint8 tensor is dequantised in place first (a scale that is not
    // finite and positive raises); with OutputSoftmaxEn the scores are
    // replaced in place by their softmax after ranking. Returns
    // [{"category_id", "label", "score"}, ...] from the highest score down,
    // the higher class first among equal scores: the OutputTopK best, or,
    // without a top-K limit, every entry up to the first whose absolute score
    // is below OutputConfThreshold. A class whose score is NaN or infinite is
    // never listed and takes no part in the softmax.
    json forward(BasicTensorVector& tensors) override;

private:
    uint64_t m_top_k = 0;
};

}  // namespace KZ
