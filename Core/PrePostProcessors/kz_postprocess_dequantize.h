#pragma once
// Raw outputs as real values ("Dequantization"): every output tensor is
// converted in place to float32 with its own quantisation parameters and
// handed back in its JSON form.

#include "Core/PrePostProcessors/kz_postprocess_base.h"

namespace KZ {

class DequantizePostprocess : public Postprocess {
public:
    // One JSON tensor per output, in output order, each of type "KZ_FLT" (an
    // output without elements keeps its type); null when there are no
    // outputs. The quantisation parameters are reported unchanged. Tensors
    // converted before a failing one stay converted.
    json forward(BasicTensorVector& tensors) override;
};

}  // namespace KZ
