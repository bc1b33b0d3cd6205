#pragma once
// The root of every post-processor: turns a model's output tensors into the
// frame's JSON result. The factory builds and configures the post-processor
// that the document's POST_PROCESS section names.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZ {

class ModelParamsReadAccess;

class Postprocess {
public:
    virtual ~Postprocess();

    // The base configuration: model input size of the first image input,
    // thresholds, class-id adjustment, selected inputs and label dictionary.
    // Subclasses that override it call it first.
    virtual void configure(const ModelParamsReadAccess& params);

    // One frame's result. The tensors may be reshaped or reordered in place.
    virtual json forward(BasicTensorVector& tensors) = 0;

    // The label of a class id, or the id's decimal text when the dictionary has none.
    std::string labelGet(int class_id) const;

    // A new post-processor of the kind POST_PROCESS element 0 names, already
    // configured: a non-empty "PythonFile" selects Python post-processing,
    // otherwise "OutputPostprocessType" (default "None"); a name outside the
    // table gives the pass-through post-processor.
    static std::unique_ptr<Postprocess> createPostprocess(const ModelParamsReadAccess& params);

protected:
    int32_t m_model_input_width = 0;
    int32_t m_model_input_height = 0;
    bool m_OutputSoftmaxEn = false;
    double m_OutputConfThreshold = 0.3;
    double m_OutputNMSThreshold = 0.6;
    int32_t m_OutputClassIDAdjustment = 0;
    std::vector<int32_t> m_PostProcessorInputs;
    std::shared_ptr<const json> m_label_dictionary;
};

// The default: every output tensor in its JSON form, in output order (null for no tensors).
class PassThroughPostprocess : public Postprocess {
public:
    json forward(BasicTensorVector& tensors) override;
};

// Base of post-processors that pick their inputs by tensor name.
class PostprocessBasicSelectorIf : public Postprocess {
public:
    // Keeps, in their order, the tensors whose names are known (skipping empty
    // tensors); raises unless exactly one tensor per known name remains.
    void inputSelect(const std::unordered_set<std::string>& known_tensors, BasicTensorVector& input);
};

}  // namespace KZ

// Returns an empty array for every frame, without looking at the tensors.
class NullPostprocess : public KZ::Postprocess {
public:
    KZ::json forward(KZ::BasicTensorVector& tensors) override;
};
