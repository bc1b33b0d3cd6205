// YOLOv8 instance segmentation: finding and checking the ten outputs,
// decoding the candidates and gathering their mask coefficients.

#include "Core/PrePostProcessors/kz_postprocess_segmentation_yolov8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

constexpr const char kName[] = "YOLOv8 Segmentation";
constexpr const char kPrefix[] = "YOLOv8 Segmentation postprocessor: ";
constexpr size_t kOutputCount = 10;
constexpr size_t kHeadCount = (kOutputCount - 1) / 3;
constexpr uint64_t kMaskChannels = 32;

[[noreturn]] void inputError(KZErrorID id, const std::string& problem)
{
    KZ_ERROR_ADD(ERROR, id, kPrefix + problem);
}

std::string tensorText(const BasicTensor& tensor)
{
    return "output '" + tensor.m_name + "' (id " + std::to_string(tensor.m_id) + ")";
}

// Three dimensions and data for every element that the shape names.
void rowsDataCheck(const BasicTensor& tensor)
{
    if (tensor.m_shape.size() != 3) {
        inputError(ERR_INCONSISTENT_DATA, tensorText(tensor) + " has shape " +
                                              BasicTensor::shapeStringGet(tensor.m_shape) +
                                              ", but three dimensions are needed");
    }
    uint64_t needed = 0;
    if (__builtin_mul_overflow(tensor.m_shape[1], tensor.m_shape[2], &needed) || needed > tensor.m_linear_size) {
        inputError(ERR_INCONSISTENT_DATA, tensorText(tensor) + " holds " + std::to_string(tensor.m_linear_size) +
                                              " elements, fewer than its shape " +
                                              BasicTensor::shapeStringGet(tensor.m_shape) + " needs");
    }
    if (needed > 0 && tensor.m_data == nullptr) {
        inputError(ERR_INCONSISTENT_DATA, tensorText(tensor) + " has no data");
    }
}

// Float32, or uint8 with a (scale, zero point) pair.
void elementTypeCheck(const BasicTensor& tensor)
{
    const KZType type = tensor.dataTypeGet();
    if (type != KZ_FLT && type != KZ_UINT8) {
        inputError(ERR_NOT_SUPPORTED, tensorText(tensor) + " has element type " + Type2String(type) +
                                          "; mask coefficients and prototypes are float32 or uint8");
    }
    if (type == KZ_UINT8 && tensor.m_quant_params.m_scales.empty()) {
        inputError(ERR_INCONSISTENT_DATA, tensorText(tensor) + " is uint8 without quantisation parameters");
    }
    if (type == KZ_UINT8) {
        tensor.quantScalesCheck(kPrefix);
    }
}

// Dequantises count bytes with the tensor's first (scale, zero point) pair.
void bytesDequantise(const BasicTensor& tensor, const uint8_t* bytes, uint64_t count, float* out)
{
    const auto& pair = tensor.m_quant_params.m_scales.front();
    const double scale = pair.m_scale;
    const double zero = static_cast<double>(pair.m_zero);
    for (uint64_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>((bytes[i] - zero) * scale);
    }
}

// Forgets the borrowed prototypes when forward ends, however it ends: they
// point into the caller's tensor.
class BorrowedPrototypesRelease {
public:
    explicit BorrowedPrototypesRelease(const float*& pointer) : m_pointer(pointer) {}
    ~BorrowedPrototypesRelease() { m_pointer = nullptr; }
    BorrowedPrototypesRelease(const BorrowedPrototypesRelease&) = delete;
    BorrowedPrototypesRelease& operator=(const BorrowedPrototypesRelease&) = delete;

private:
    const float*& m_pointer;
};

}  // namespace

SegmentationPostprocessYoloV8::~SegmentationPostprocessYoloV8() = default;

json SegmentationPostprocessYoloV8::forward(BasicTensorVector& tensors)
{
    KZ_TRACE_SCOPE(SegmentationPostprocessYoloV8, KZTrace::lvlFull, "SegmentationPostprocessYoloV8::forward");
    const BorrowedPrototypesRelease release(m_prototypes_borrowed);
    for (BasicTensor& tensor : tensors) {
        rowsReshape(tensor);
    }
    inputDataProcess(tensors);

    std::vector<BoxCornerEnc> boxes;
    std::vector<int> class_ids;
    std::vector<float> scores;
    std::vector<std::vector<float>> coefficient_rows;
    if (!m_boxes.empty()) {
        std::vector<int> kept;
        {
            KZ_TRACE_SCOPE(SegmentationPostprocessYoloV8, KZTrace::lvlFull,
                           "SegmentationPostprocessYoloV8::NonMaxSuppression");
            kept = candidatesSuppress(boxes, class_ids, scores);
        }
        const size_t count = static_cast<size_t>(m_coefficient_count);
        coefficient_rows.reserve(kept.size());
        for (const int candidate : kept) {
            const auto first = m_mask_coefficients.begin() + static_cast<std::ptrdiff_t>(candidate * count);
            coefficient_rows.emplace_back(first, first + static_cast<std::ptrdiff_t>(count));
        }
    }
    std::vector<json> masks;
    processMasks(coefficient_rows, boxes, masks);
    return resultsPrepare(boxes, class_ids, scores, masks);
}

void SegmentationPostprocessYoloV8::inputDataProcess(BasicTensorVector& tensors)
{
    KZ_TRACE_SCOPE(SegmentationPostprocessYoloV8, KZTrace::lvlFull, "SegmentationPostprocessYoloV8::inputDataProcess");
    inputSizeCheck(tensors, kOutputCount, kName);
    if (m_model_input_width <= 0 || m_model_input_height <= 0) {
        inputError(ERR_INCORRECT_VALUE, "the model input is " + std::to_string(m_model_input_width) + "x" +
                                            std::to_string(m_model_input_height) +
                                            " pixels; masks need a positive width and height");
    }
    TensorList mask_inputs(kHeadCount, nullptr);
    const BasicTensor* proto_input = nullptr;
    findPostprocessorMasksAndProtoInputs(tensors, mask_inputs, proto_input);
    maskInputsCheck(mask_inputs, *proto_input);

    TensorList box_inputs(kHeadCount, nullptr);
    TensorList prob_inputs(kHeadCount, nullptr);
    findPostprocessorInputsOrder(box_inputs, prob_inputs, tensors, m_OutputNumClasses, m_PostProcessorInputs,
                                 m_OutputClassIDAdjustment, m_reg_max);
    decodeTraceRecord(true);
    const std::vector<std::vector<uint64_t>> cells_per_head =
        processTensors(m_boxes, m_scores, box_inputs, prob_inputs, static_cast<float>(m_OutputConfThreshold),
                       m_OutputNumClasses, m_model_input_width, m_model_input_height, m_sigmoid_on_cls, 0, 0.5f, {});
    decodeTraceRecord(false);

    coefficientsGather(mask_inputs, box_inputs, cells_per_head);
    coefficientsFiniteKeep();
    prototypesTake(*proto_input);
}

void SegmentationPostprocessYoloV8::coefficientsFiniteKeep()
{
    const uint64_t count = static_cast<uint64_t>(m_coefficient_count);
    const float* const coefficients = m_mask_coefficients.data();
    const std::vector<size_t> kept =
        pictureCandidatesKeep(m_boxes, m_scores, static_cast<uint64_t>(m_OutputNumClasses), pictureFrame(),
                              [&](size_t candidate) { return valuesFinite(coefficients + candidate * count, count); });
    for (size_t to = 0; to < kept.size(); ++to) {
        if (kept[to] != to) {
            std::copy_n(m_mask_coefficients.begin() + static_cast<std::ptrdiff_t>(kept[to] * count), count,
                        m_mask_coefficients.begin() + static_cast<std::ptrdiff_t>(to * count));
        }
    }
    m_mask_coefficients.resize(kept.size() * count);
}

void SegmentationPostprocessYoloV8::findPostprocessorMasksAndProtoInputs(const BasicTensorVector& tensors,
                                                                         TensorList& mask_inputs,
                                                                         const BasicTensor*& proto_input) const
{
    const int32_t expected_shape_2 = static_cast<int32_t>(kMaskChannels);
    KZ_ASSERT(m_OutputNumClasses != expected_shape_2 || !m_PostProcessorInputs.empty())
        << "PostProcessorInputs must be specified when OutputNumClasses = " << expected_shape_2;
    if (mask_inputs.size() != kHeadCount) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     std::string(kPrefix) + "the coefficient output list has " + std::to_string(mask_inputs.size()) +
                         " entries for " + std::to_string(kHeadCount) + " heads");
    }
    proto_input = nullptr;
    std::fill(mask_inputs.begin(), mask_inputs.end(), nullptr);

    if (!m_PostProcessorInputs.empty()) {
        if (m_PostProcessorInputs.size() != kOutputCount) {
            inputError(ERR_INCORRECT_VALUE, "PostProcessorInputs holds " + std::to_string(m_PostProcessorInputs.size()) +
                                                " ids, but " + std::to_string(kOutputCount) + " are needed");
        }
        // Entries 7 to 9 (counted from 1) name the coefficient outputs, entry 10 the prototypes.
        const size_t first_mask_entry = 2 * kHeadCount;
        for (size_t entry = first_mask_entry; entry < kOutputCount; ++entry) {
            const int32_t id = m_PostProcessorInputs[entry];
            const auto found = std::find_if(tensors.begin(), tensors.end(),
                                            [id](const BasicTensor& tensor) { return tensor.m_id == id; });
            if (found == tensors.end()) {
                inputError(ERR_INCORRECT_VALUE, "PostProcessorInputs entry " + std::to_string(entry + 1) +
                                                    " names tensor id " + std::to_string(id) +
                                                    ", which is not among the model outputs");
            }
            (entry + 1 == kOutputCount ? proto_input : mask_inputs[entry - first_mask_entry]) = &*found;
        }
        return;
    }

    std::vector<const BasicTensor*> found;
    for (const BasicTensor& tensor : tensors) {
        if (tensor.m_shape.size() == 3 && tensor.m_shape[2] == kMaskChannels) {
            found.push_back(&tensor);
        }
    }
    if (found.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE, "No output tensors found for masks");
    }
    if (found.size() != kHeadCount + 1) {
        inputError(ERR_INCORRECT_VALUE, std::to_string(found.size()) + " outputs have last dimension " +
                                            std::to_string(kMaskChannels) + ", but exactly " +
                                            std::to_string(kHeadCount + 1) +
                                            " must (prototypes and one coefficient output per head); "
                                            "name them in PostProcessorInputs");
    }
    // The prototypes have the most rows, then the heads from the finest grid.
    std::stable_sort(found.begin(), found.end(),
                     [](const BasicTensor* a, const BasicTensor* b) { return a->m_shape[1] > b->m_shape[1]; });
    proto_input = found[0];
    std::copy(found.begin() + 1, found.end(), mask_inputs.begin());
}

void SegmentationPostprocessYoloV8::maskInputsCheck(const TensorList& mask_inputs, const BasicTensor& proto_input) const
{
    rowsDataCheck(proto_input);
    elementTypeCheck(proto_input);
    const BasicTensor& first = *mask_inputs[0];
    for (const BasicTensor* coefficients : mask_inputs) {
        rowsDataCheck(*coefficients);
        elementTypeCheck(*coefficients);
        if (coefficients->dataTypeGet() != first.dataTypeGet()) {
            inputError(ERR_NOT_SUPPORTED, tensorText(*coefficients) + " has element type " +
                                              Type2String(coefficients->dataTypeGet()) + ", while " +
                                              tensorText(first) + " has " + Type2String(first.dataTypeGet()) +
                                              "; the coefficient outputs must share one type");
        }
        if (coefficients->m_shape[2] != proto_input.m_shape[2]) {
            inputError(ERR_INCONSISTENT_DATA, tensorText(*coefficients) + " has " +
                                                  std::to_string(coefficients->m_shape[2]) +
                                                  " coefficients per row, but the prototypes have " +
                                                  std::to_string(proto_input.m_shape[2]) + " per pixel");
        }
    }
    if (proto_input.m_shape[2] > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        inputError(ERR_INCONSISTENT_DATA, tensorText(proto_input) + " has too many values per pixel");
    }
    prototypeGridGet(proto_input.m_shape[1]);
}

void SegmentationPostprocessYoloV8::coefficientsGather(const TensorList& mask_inputs, const TensorList& box_inputs,
                                                       const std::vector<std::vector<uint64_t>>& cells_per_head)
{
    KZ_TRACE_SCOPE(SegmentationPostprocessYoloV8, KZTrace::lvlFull, "SegmentationPostprocessYoloV8::get_mask_tensor");
    m_coefficient_count = static_cast<int32_t>(mask_inputs[0]->m_shape[2]);
    const uint64_t count = mask_inputs[0]->m_shape[2];
    m_mask_coefficients.assign(m_boxes.size() * count, 0.0f);
    const bool quantised = mask_inputs[0]->dataTypeGet() == KZ_UINT8;
    float* row = m_mask_coefficients.data();
    for (size_t head = 0; head < kHeadCount; ++head) {
        const BasicTensor& coefficients = *mask_inputs[head];
        if (coefficients.m_shape[1] != box_inputs[head]->m_shape[1]) {
            inputError(ERR_INCONSISTENT_DATA, tensorText(coefficients) + " has " +
                                                  std::to_string(coefficients.m_shape[1]) + " rows, but head " +
                                                  std::to_string(head) + " has " +
                                                  std::to_string(box_inputs[head]->m_shape[1]) + " anchors");
        }
        for (const uint64_t cell : cells_per_head[head]) {
            if (quantised) {
                bytesDequantise(coefficients, coefficients.data<uint8_t>() + cell * count, count, row);
            } else {
                std::copy_n(coefficients.data<float>() + cell * count, count, row);
            }
            row += count;
        }
    }
}

void SegmentationPostprocessYoloV8::prototypesTake(const BasicTensor& proto_input)
{
    m_prototypes_borrowed = nullptr;
    m_prototype_shape.clear();
    const uint64_t count = proto_input.m_shape[1] * proto_input.m_shape[2];
    if (const float* values = proto_input.data<float>()) {
        // A previous frame's dequantised values must not be taken for these.
        m_prototypes_dequantised.clear();
        m_prototypes_borrowed = values;
    } else {
        m_prototypes_dequantised.resize(count);
        bytesDequantise(proto_input, proto_input.data<uint8_t>(), count, m_prototypes_dequantised.data());
    }
    m_prototype_shape = proto_input.m_shape;
}

}  // namespace KZ
