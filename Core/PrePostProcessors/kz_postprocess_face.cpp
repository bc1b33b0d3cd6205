/*
 * Turns the score and box tensors of an anchor-based face detector into a JSON array of faces with
 * boxes and six landmarks. configure lays out the anchors for the model input size and has to run
 * before forward, which pairs score i and box row i with anchor i. forward converts the tensors to
 * float, finds and checks the two it needs, and walks the scores from high to low. Candidates that
 * pass are merged by overlap and written out by faceJson.
 */
#include "Core/PrePostProcessors/kz_postprocess_face.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "DNN/Net/kz_sw_ops.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_error_handling.h"

namespace KZ {

namespace {

constexpr const char kErrorPrefix[] = "Face detection post processor: ";

constexpr size_t kLandmarkCount = 6;
// 4 + 2 * 6 = 16 values are read per anchor. A row may be longer; the rest is ignored.
constexpr uint64_t kRowValues = 4 + 2 * kLandmarkCount;  // dx, dy, w, h, then the keypoint offsets

// One grid laid over the model input: the cell size in pixels, and how many anchors share a cell's
// centre.
struct AnchorLayer {
    uint64_t stride;
    uint64_t anchors_per_cell;
};
// The order is part of the tensor layout, as anchors are matched to scores by position. A 128x128
// input gives 16 * 16 * 2 = 512 anchors, then 8 * 8 * 6 = 384, so 896 in total.
constexpr AnchorLayer kAnchorLayers[] = {{8, 2}, {16, 6}};

// Does not return, and the checks build on that: outputsCheck reads m_shape[2] right after
// reporting a shape with fewer than three dimensions.
[[noreturn]] void inputError(const std::string& text)
{
    KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, kErrorPrefix + text);
}

// Division rounded up, so that a partly covered cell at the edge counts too: 130 / 8 gives 17.
uint64_t cellsAlong(uint64_t extent, uint64_t stride)
{
    return extent / stride + (extent % stride != 0 ? 1 : 0);
}

// An empty shape gives 0, so outputsFind does not take such a tensor for the score tensor.
uint64_t lastDimension(const BasicTensor& tensor)
{
    return tensor.m_shape.empty() ? 0 : tensor.m_shape.back();
}

// A coordinate truncated towards zero; values beyond the int range saturate and NaN gives 0.
int32_t truncatedCoordinate(float value)
{
    if (std::isnan(value)) {
        return 0;
    }
    // Converting an out-of-range float to an integer is undefined, hence the limits. They are
    // applied in double because a float cannot hold 2147483647 exactly.
    const double limited = std::clamp(static_cast<double>(value),
                                      static_cast<double>(std::numeric_limits<int32_t>::min()),
                                      static_cast<double>(std::numeric_limits<int32_t>::max()));
    return static_cast<int32_t>(limited);
}

// Checks that the score and box tensors cover every anchor, so that decoding reads inside them.
void outputsCheck(const BasicTensor& scores, const BasicTensor& boxes, size_t anchor_count, uint64_t width,
                  uint64_t height)
{
    if (anchor_count == 0) {
        inputError("the model input size " + std::to_string(width) + "x" + std::to_string(height) +
                   " lays out no anchors");
    }
    // The count must match exactly, since forward sorts as many scores as there are anchors.
    if (scores.m_linear_size != anchor_count) {
        inputError("the score tensor #" + std::to_string(scores.m_id) + " holds " +
                   std::to_string(scores.m_linear_size) + " scores, the model input lays out " +
                   std::to_string(anchor_count) + " anchors");
    }
    const std::string box_text = "the box tensor #" + std::to_string(boxes.m_id) + " of shape " +
                                 BasicTensor::shapeStringGet(boxes.m_shape);
    if (boxes.m_shape.size() < 3) {
        inputError(box_text + " has fewer than 3 dimensions");
    }
    const uint64_t row_length = boxes.m_shape[2];
    // The row length is tested before it is used as divisor, so a zero never reaches the division.
    // The last test compares the real element count, not just the shape, with the rows that will
    // be read.
    if (boxes.m_shape[1] < anchor_count || row_length < kRowValues ||
        boxes.m_linear_size / row_length < anchor_count) {
        inputError(box_text + " does not hold " + std::to_string(kRowValues) + " values for each of " +
                   std::to_string(anchor_count) + " anchors");
    }
    if (scores.m_data == nullptr || boxes.m_data == nullptr) {
        inputError("an output tensor has elements but no data");
    }
}

// Converts centre and size to corners and cuts them to whole pixels: centre 50 with width 21 gives
// 39.5 and 60.5, written as 39 and 60. Landmarks keep their fractions.
json faceJson(const FacePostprocess::NMS_Object& face)
{
    const FacePostprocess::BoundingBox& box = face.box;
    const float half_width = box.w / 2;
    const float half_height = box.h / 2;
    json landmarks = json::array();
    for (const auto& point : face.landmarks) {
        landmarks.push_back({{"landmark", {static_cast<double>(point.x), static_cast<double>(point.y)}}});
    }
    json result = json::object();
    result["label"] = "face";
    result["category_id"] = 0;
    result["score"] = face.score;
    result["bbox"] = {truncatedCoordinate(box.cx - half_width), truncatedCoordinate(box.cy - half_height),
                      truncatedCoordinate(box.cx + half_width), truncatedCoordinate(box.cy + half_height)};
    result["landmarks"] = std::move(landmarks);
    return result;
}

}  // namespace

void FacePostprocess::configure(const ModelParamsReadAccess& params)
{
    Postprocess::configure(params);
    // calculate_anchors appends, so without this a second configure would leave the old anchors in
    // front and shift the pairing with the scores.
    m_anchors.clear();
    // A negative size from the document lays out nothing, as 0 does.
    calculate_anchors(static_cast<uint64_t>(std::max(m_model_input_width, 0)),
                      static_cast<uint64_t>(std::max(m_model_input_height, 0)));
}

// Appends the centres layer by layer, row by row, with the anchors of one cell next to each other.
// This order must match that of the tensor rows.
void FacePostprocess::calculate_anchors(uint64_t width, uint64_t height)
{
    uint64_t count = 0;
    for (const AnchorLayer& layer : kAnchorLayers) {
        count += cellsAlong(width, layer.stride) * cellsAlong(height, layer.stride) * layer.anchors_per_cell;
    }
    m_anchors.reserve(m_anchors.size() + count);
    for (const AnchorLayer& layer : kAnchorLayers) {
        const uint64_t rows = cellsAlong(height, layer.stride);
        const uint64_t columns = cellsAlong(width, layer.stride);
        const float stride = static_cast<float>(layer.stride);
        for (uint64_t row = 0; row < rows; ++row) {
            for (uint64_t column = 0; column < columns; ++column) {
                // Centre of the cell in input pixels: column 3 at stride 8 gives 3.5 * 8 = 28.
                const image_point<float> centre{(static_cast<float>(column) + 0.5f) * stride,
                                                (static_cast<float>(row) + 0.5f) * stride};
                m_anchors.insert(m_anchors.end(), layer.anchors_per_cell, centre);
            }
        }
    }
}

// Length shared by two intervals given by centre and size: half the summed sizes minus the
// distance of the centres. A negative result means they are apart and gives 0.
float FacePostprocess::Intersection_1D(float centre1, float size1, float centre2, float size2)
{
    const float overlap =
        static_cast<float>((static_cast<double>(size1) + static_cast<double>(size2)) / 2 - std::fabs(centre1 - centre2));
    if (overlap < 0) {
        return 0.0f;
    }
    // An interval inside the other cannot share more than its own size: sizes 10 and 4 with
    // centres 1 apart give 6, limited to 4.
    return std::min(overlap, std::min(size1, size2));
}

// Shared area over joined area: two 10x10 boxes shifted by 5 along x give 50 / 150, about 0.33.
// Two boxes of zero area give NaN, which compares as not above the threshold.
double FacePostprocess::IOU(const BoundingBox& a, const BoundingBox& b)
{
    const float intersection = Intersection_1D(a.cx, a.w, b.cx, b.w) * Intersection_1D(a.cy, a.h, b.cy, b.h);
    const float union_area = a.w * a.h + b.w * b.h - intersection;
    return static_cast<double>(intersection) / static_cast<double>(union_area);
}

// Compares the candidate with the kept faces and stops at the first that overlaps too much; the
// higher score takes that place. forward delivers falling scores, so there the kept face stays.
// The candidate may be moved from, so the caller must not use it afterwards.
void FacePostprocess::NonMaxSuppression(std::vector<NMS_Object>& kept, NMS_Object& candidate, double iou_threshold)
{
    for (NMS_Object& face : kept) {
        if (IOU(face.box, candidate.box) > iou_threshold) {
            if (candidate.score > face.score) {
                face = std::move(candidate);
            }
            return;
        }
    }
    kept.push_back(std::move(candidate));
}

FacePostprocess::OutputIndices FacePostprocess::outputsFind(const BasicTensorVector& tensors) const
{
    int input_box_idx = -1;
    int input_class_idx = -1;
    // Without configured ids the shape decides: a last dimension of 1 marks the scores, anything
    // else the boxes. If several tensors fit, the last one is taken.
    if (m_PostProcessorInputs.empty()) {
        for (size_t i = 0; i < tensors.size(); ++i) {
            if (lastDimension(tensors[i]) == 1) {
                input_class_idx = static_cast<int>(i);
            } else {
                input_box_idx = static_cast<int>(i);
            }
        }
    } else {
        if (m_PostProcessorInputs.size() != 2) {
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                         "Face PostProcessor expects two inputs. Number found specified in JSON: " +
                             std::to_string(m_PostProcessorInputs.size()));
        }
        for (size_t i = tensors.size(); i-- > 0;) {  // backwards, so that the first match wins
            if (tensors[i].m_id == m_PostProcessorInputs[0]) {
                input_box_idx = static_cast<int>(i);
            }
            if (tensors[i].m_id == m_PostProcessorInputs[1]) {
                input_class_idx = static_cast<int>(i);
            }
        }
    }
    // Both indices must be set before the casts below, which would turn -1 into a huge position.
    KZ_ASSERT_NE(input_box_idx, -1) << "no box tensor among the outputs";
    KZ_ASSERT_NE(input_class_idx, -1) << "no score tensor among the outputs";

    return {static_cast<size_t>(input_box_idx), static_cast<size_t>(input_class_idx)};
}

json FacePostprocess::forward(BasicTensorVector& tensors)
{
    if (tensors.size() < 2) {
        inputError("two output tensors are expected, " + std::to_string(tensors.size()) + " supplied");
    }
    // Converts byte tensors in place, so the caller's tensors are float afterwards. The type is
    // tested after the conversion, which leaves float as the only type that passes.
    for (BasicTensor& tensor : tensors) {
        if (tensor.dataTypeGet() == KZ_UINT8) {
            tensor.dequantize<uint8_t, float>();
        }
        if (tensor.dataTypeGet() != KZ_FLT) {
            inputError("the input tensor #" + std::to_string(tensor.m_id) + " type " + tensor.numpyTypeGet() +
                       " is not supported");
        }
    }

    const OutputIndices outputs = outputsFind(tensors);
    BasicTensor& score_tensor = tensors[outputs.scores];
    const BasicTensor& box_tensor = tensors[outputs.boxes];
    outputsCheck(score_tensor, box_tensor, m_anchors.size(), static_cast<uint64_t>(std::max(m_model_input_width, 0)),
                 static_cast<uint64_t>(std::max(m_model_input_height, 0)));

    const size_t count = m_anchors.size();
    float* const scores = score_tensor.data<float>();
    const float* const rows = box_tensor.data<float>();
    const uint64_t row_length = box_tensor.m_shape[2];
    // Overwrites the scores inside the tensor, so it has to come before the sort and the threshold
    // test.
    if (m_OutputSoftmaxEn) {
        finiteSoftmax(scores, count);
    }

    const PictureFrame picture{1.0, 1.0, static_cast<double>(m_model_input_width),
                               static_cast<double>(m_model_input_height)};
    std::vector<NMS_Object> kept;
    for (const size_t index : argsort(scores, count, false)) {
        const double score = static_cast<double>(scores[index]);
        // Written as a negated comparison so that a NaN score ends the loop too; a plain "<="
        // would let it through.
        if (!(score > m_OutputConfThreshold)) {
            break;  // descending order: no later score passes (NaN ranks last)
        }
        const image_point<float>& anchor = m_anchors[index];
        const float* const p = rows + index * row_length;
        // An infinite score passes the threshold and sorts first, so it is skipped here without
        // ending the loop.
        if (!std::isfinite(score) || !valuesFinite(p, kRowValues)) {
            continue;  // a NaN or an infinity in its score, box or keypoints skips the face
        }
        // The first two values are pixel offsets from the anchor to the box centre, the next two
        // are the size itself.
        NMS_Object candidate{{anchor.x + p[0], anchor.y + p[1], p[2], p[3]}, score, {}};
        const BoundingBox& box = candidate.box;
        if (!picture.contains({box.cy - box.h / 2, box.cx - box.w / 2, box.cy + box.h / 2, box.cx + box.w / 2})) {
            continue;  // a negative width or height describes no box; one wholly outside the image is none in it
        }
        candidate.landmarks.reserve(kLandmarkCount);
        for (size_t k = 0; k < kLandmarkCount; ++k) {
            // Keypoint pairs follow the four box values: k = 2 reads p[8] and p[9], again relative
            // to the anchor.
            candidate.landmarks.push_back({anchor.x + p[4 + 2 * k], anchor.y + p[5 + 2 * k]});
        }
        // A threshold of 0 or less switches the suppression off and keeps all remaining
        // candidates.
        if (m_OutputNMSThreshold > 0) {
            NonMaxSuppression(kept, candidate, m_OutputNMSThreshold);
        } else {
            kept.push_back(std::move(candidate));
        }
    }

    // Created as an array so that a frame without faces gives [] and not null.
    json result = json::array();
    for (const NMS_Object& face : kept) {
        result.push_back(faceJson(face));
    }
    return result;
}

}  // namespace KZ
