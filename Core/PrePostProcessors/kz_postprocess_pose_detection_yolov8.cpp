// The YOLOv8 pose post-processor: configuration, the frame pipeline, the
// concatenated output layout and the JSON result.

#include "Core/PrePostProcessors/kz_postprocess_pose_detection_yolov8.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Core/PrePostProcessors/kz_postprocess_pose_detection_yolov8_values.h"
#include "Core/kz_module_constants.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

// Turns the raw output tensors of one frame into a JSON array of poses. The forward method gives
// the tensors a common three-dimensional shape, has inputDataProcess decode them into candidates,
// runs per-class suppression and formats the survivors. Candidates live in m_boxes, m_scores and
// m_poses, which run in parallel: candidate i owns box i, pose i and one row of m_OutputNumClasses
// scores. A step that drops a candidate therefore has to drop it from all three. The settings read
// by configure, above all the class count and the keypoint dimensions, steer the index arithmetic
// throughout.
constexpr const char kName[] = "PoseDetectionYoloV8 postprocessor: ";

[[noreturn]] void outputError(const BasicTensor& output, const std::string& problem)
{
    KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                 std::string(kName) + "output '" + output.m_name + "' (id " + std::to_string(output.m_id) + ") " +
                     problem);
}

// Every output of two or more dimensions becomes [1, d0 * ... * d(n-2), d(n-1)].
void outputsReshape(BasicTensorVector& tensors)
{
    for (BasicTensor& tensor : tensors) {
        // Outputs with fewer than two dimensions stay as they are, and inputDataProcess refuses
        // them afterwards because it needs three. For the others, [2, 3, 4, 5] becomes [1, 24, 5]
        // and [56, 8400] becomes [1, 56, 8400].
        if (tensor.m_shape.size() < 2) {
            continue;
        }
        uint64_t rows = 1;
        for (size_t d = 0; d + 1 < tensor.m_shape.size(); ++d) {
            if (__builtin_mul_overflow(rows, tensor.m_shape[d], &rows)) {
                outputError(tensor, "has shape " + BasicTensor::shapeStringGet(tensor.m_shape) + ", too large");
            }
        }
        tensor.reshapeTo({1, rows, tensor.m_shape.back()}, KZ_UNDEFINED);
    }
}

// Smallest and largest coordinate seen, for the normalised-or-pixels rule.
struct Extent {
    // The bounds start inverted, so the first value added sets both. With nothing added,
    // normalised() returns true, which is why callers also test that there are candidates.
    float low = std::numeric_limits<float>::max();
    float high = std::numeric_limits<float>::lowest();

    void add(float value)
    {
        low = std::min(low, value);
        high = std::max(high, value);
    }
    // The margins around 0 to 1 let normalised coordinates overshoot the image: -0.1 and 1.2 still
    // count as normalised, while a single value of 3 or more makes the whole set count as pixels.
    bool normalised() const { return high < 3.0f && low > -2.0f; }
};

}  // namespace

void PosePostprocessYoloV8::configure(const ModelParamsReadAccess& params)
{
    PoseDetectionPostprocess::configure(params);
    m_max_detections_per_class = params.MaxDetectionsPerClass_get(0);
    m_landmark_labels = params.LandmarkLabels_get(0);
    m_num_landmarks = params.OutputNumLandmarks_get(0);
    // Connections are optional, and inserting into a map keeps existing keys, so without this a
    // second configure would retain links from the first.
    m_connections.clear();
    if (params.Connections_exist(0)) {
        const auto connections = params.Connections_get(0);
        m_connections.insert(connections.begin(), connections.end());
    }
    m_OutputNumClasses = params.OutputNumClasses_get(0);
    m_sigmoid_on_cls = params.SigmoidOnCLS_get(0);
    m_output_shape_per_landmark = params.OutputShapePerLandmark_get(0);
    m_reg_max = params.OutputYoloRegMax_get(0);
}

uint64_t PosePostprocessYoloV8::keypointValuesGet() const
{
    // Decoding and formatting read elements 0 and 1 of each keypoint without a further test, so
    // this bound protects those reads. It also rejects negative values before the cast below would
    // turn them into huge unsigned ones.
    if (m_output_shape_per_landmark < 2) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                     std::string(kName) + "OutputShapePerLandmark is " + std::to_string(m_output_shape_per_landmark) +
                         ", but every keypoint needs at least its x and y");
    }
    uint64_t values = 0;
    // For 17 keypoints of 3 values the result is 51. The overflow test matters because a wrapped
    // product could match a small output and let later indexing run past it.
    if (__builtin_mul_overflow(m_num_landmarks, static_cast<uint64_t>(m_output_shape_per_landmark), &values)) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                     std::string(kName) + "OutputNumLandmarks " + std::to_string(m_num_landmarks) +
                         " times OutputShapePerLandmark " + std::to_string(m_output_shape_per_landmark) +
                         " is too large");
    }
    return values;
}

json PosePostprocessYoloV8::forward(BasicTensorVector& tensors)
{
    KZ_TRACE_SCOPE(PosePostprocessYoloV8, KZTrace::lvlFull, "PosePostprocessYoloV8::forward");
    outputsReshape(tensors);
    inputDataProcess(tensors);

    std::vector<BoxCornerEnc> boxes;
    std::vector<int32_t> class_ids;
    std::vector<float> scores;
    std::vector<pose::PoseYoloV8> poses;
    // With no candidates the limits are not checked and the four empty lists give an empty JSON
    // array.
    if (!m_boxes.empty()) {
        if (m_maxDetections < 0 || m_max_detections_per_class < 0) {
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                         std::string(kName) + "MaxDetections (" + std::to_string(m_maxDetections) +
                             ") and MaxDetectionsPerClass (" + std::to_string(m_max_detections_per_class) +
                             ") must not be negative");
        }
        KZ_TRACE_SCOPE(PosePostprocessYoloV8, KZTrace::lvlFull, "PosePostprocessYoloV8::NonMaxSuppression");
        const std::vector<int> kept = NonMaxSuppressionRegularCore(
            m_boxes, m_scores, static_cast<size_t>(m_OutputNumClasses), static_cast<float>(m_OutputConfThreshold),
            static_cast<float>(m_OutputNMSThreshold), m_maxDetections, m_max_detections_per_class, boxes, class_ids,
            scores);
        poses.reserve(kept.size());
        for (size_t j = 0; j < kept.size(); ++j) {
            // The kept entries are indices into the candidate lists, and entry j belongs to
            // boxes[j], class_ids[j] and scores[j]. The pose is copied, not moved, so posesGet
            // still returns the full candidate after forward.
            poses.push_back(m_poses[static_cast<size_t>(kept[j])]);
            poses.back().score = scores[j];
        }
    }
    return resultsStringPrepareYoloV8(poses, boxes, class_ids, scores);
}

void PosePostprocessYoloV8::candidatesInPictureKeep()
{
    if (m_boxes.empty()) {
        return;
    }
    const PictureFrame picture{1.0, 1.0, static_cast<double>(m_model_input_width),
                               static_cast<double>(m_model_input_height)};
    const std::vector<size_t> kept =
        pictureCandidatesKeep(m_boxes, m_scores, static_cast<uint64_t>(m_OutputNumClasses), picture);
    for (size_t to = 0; to < kept.size(); ++to) {
        // The in-place move relies on ascending indices, so that each source lies at or after its
        // target. With kept = {0, 2, 3}, pose 2 goes to slot 1 and pose 3 to slot 2; the test
        // avoids moving a pose onto itself.
        if (kept[to] != to) {
            m_poses[to] = std::move(m_poses[kept[to]]);
        }
    }
    m_poses.resize(kept.size());
}

void PosePostprocessYoloV8::inputDataProcess(BasicTensorVector& tensors)
{
    KZ_TRACE_SCOPE(PosePostprocessYoloV8, KZTrace::lvlFull, "PosePostprocessYoloV8::inputDataProcess");
    // The result is discarded; the call is made for its checks, so that a bad keypoint
    // configuration is refused before a tensor is looked at.
    keypointValuesGet();
    for (const BasicTensor& tensor : tensors) {
        // Both decoders index m_shape[1] and m_shape[2] directly and depend on this test.
        if (tensor.m_shape.size() < 3) {
            outputError(tensor, "has shape " + BasicTensor::shapeStringGet(tensor.m_shape) +
                                    ", but three dimensions are needed");
        }
    }
    if (tensors.size() == 1) {
        concatenatedDecode(tensors[0]);
    } else {
        processKZOutput(tensors);
    }
    candidatesInPictureKeep();
}

void PosePostprocessYoloV8::concatenatedDecode(const BasicTensor& output)
{
    // Tested before the cast, since -1 would otherwise become an enormous unsigned class count.
    if (m_OutputNumClasses < 0) {
        outputError(output, "cannot hold a negative number of classes " + std::to_string(m_OutputNumClasses));
    }
    const uint64_t num_classes = static_cast<uint64_t>(m_OutputNumClasses);
    const uint64_t kpt_values = keypointValuesGet();
    // Channels 0 to 3 hold the box, so with 1 class the keypoints start at channel 5, and 17
    // keypoints of 3 values bring the expected total to 56.
    const uint64_t kpt_start_idx = 4 + num_classes;
    uint64_t expected_channels = 0;
    if (__builtin_add_overflow(kpt_start_idx, kpt_values, &expected_channels)) {
        outputError(output, "cannot hold " + std::to_string(kpt_values) + " keypoint values per anchor");
    }
    // The keypoints of every record come from channels the output holds.
    KZ_ASSERT_IMPL(2, KZ_RAISE_HANDLER,
                   ::KZ::AssertCheckResult<2>::CompareHelperEQ(
                       output.m_shape[1], expected_channels, "input_tensor->shape()[ 1 ]",
                       "kpt_start_idx + m_num_landmarks * m_output_shape_per_landmark"));
    const uint64_t channels = output.m_shape[1];
    const uint64_t anchors = output.m_shape[2];
    uint64_t needed = 0;
    // The shape is compared with the number of elements actually held, because the decoder below
    // reads through a raw pointer with offsets up to channels * anchors - 1.
    if (__builtin_mul_overflow(channels, anchors, &needed) || needed > output.m_linear_size) {
        outputError(output, "holds " + std::to_string(output.m_linear_size) + " elements, fewer than its shape " +
                                BasicTensor::shapeStringGet(output.m_shape) + " needs");
    }

    // The three lists are emptied together because an index must name the same candidate in each
    // of them.
    m_boxes.clear();
    m_poses.clear();
    m_scores.clear();
    const uint64_t num_keypoints = m_num_landmarks;
    const uint64_t per_keypoint = static_cast<uint64_t>(m_output_shape_per_landmark);
    Extent box_extent;
    Extent keypoint_extent;
    pose_yolov8::withOutputValues(output, [&](const auto* data, double scale, double zero) {
        // Moving the threshold into stored units spares dequantising every score. With a threshold
        // of 0.5, a scale of 1/256 and a zero point of 10 it becomes 138, and (138 - 10) / 256 is
        // again 0.5.
        const double threshold = m_OutputConfThreshold / scale + zero;  // in stored units
        const auto value = [&](uint64_t channel, uint64_t anchor) {
            // Values of one channel lie next to each other, so one anchor's values are a whole row
            // apart: with 8400 anchors, channel 5 of anchor 2 is element 42002.
            return pose_yolov8::dequantised(data[channel * anchors + anchor], scale, zero);
        };
        // Channel rows are contiguous: flag the passing anchors row by row.
        std::vector<uint8_t> passing(anchors, 0);
        for (uint64_t c = 0; c < num_classes; ++c) {
            const auto* row = data + (4 + c) * anchors;
            for (uint64_t a = 0; a < anchors; ++a) {
                // An anchor passes once one of its classes reaches the threshold. A NaN score
                // compares false and so never makes an anchor pass.
                passing[a] |= static_cast<uint8_t>(static_cast<double>(row[a]) >= threshold);
            }
        }
        m_boxes.reserve(anchors);
        m_poses.reserve(anchors);
        // The product cannot overflow: num_classes is smaller than channels, and channels *
        // anchors was checked above.
        m_scores.reserve(anchors * num_classes);
        for (uint64_t a = 0; a < anchors; ++a) {
            if (passing[a] == 0) {
                continue;
            }
            const float cx = value(0, a);
            const float cy = value(1, a);
            const float w = value(2, a);
            const float h = value(3, a);
            // The corners are stored y first. A centre x of 100 with a width of 40 gives xmin 80
            // and xmax 120.
            const BoxCornerEnc box{cy - h / 2, cx - w / 2, cy + h / 2, cx + w / 2};

            pose::PoseYoloV8 record;
            record.landmarks.resize(num_keypoints);
            record.landmarkScores.assign(num_keypoints, 0.0f);
            bool finite = boxFinite(box);
            for (uint64_t k = 0; k < num_keypoints; ++k) {
                std::vector<float>& landmark = record.landmarks[k];
                landmark.resize(per_keypoint);
                for (uint64_t v = 0; v < per_keypoint; ++v) {
                    landmark[v] = value(kpt_start_idx + k * per_keypoint + v, a);
                }
                finite = finite && valuesFinite(landmark.data(), per_keypoint);
                // With only x and y per keypoint there is no confidence to report, and the score
                // becomes 2.0, a value no probability can reach.
                record.landmarkScores[k] = per_keypoint > 2 ? landmark[2] : 2.0f;
            }

            // Remembers where this candidate's score row begins, so that it can be taken back if
            // the candidate is rejected.
            const size_t first_score = m_scores.size();
            for (uint64_t c = 0; c < num_classes; ++c) {
                const auto stored = data[(4 + c) * anchors + a];
                // Classes below the threshold get 0 instead of being left out, which keeps the
                // rows equally long: with 3 classes, class 1 of candidate 2 is m_scores[7].
                m_scores.push_back(static_cast<double>(stored) >= threshold ? value(4 + c, a) : 0.0f);
            }
            // Only the scores need undoing here, as the box and the pose are appended further
            // down, after this test.
            if (!finite || !valuesFinite(m_scores.data() + first_score, num_classes)) {
                m_scores.resize(first_score);  // a non-finite candidate is skipped
                continue;
            }
            // Only accepted candidates reach the extents, so an infinite coordinate cannot decide
            // the unit for the whole frame.
            for (const float corner : {box.ymin, box.xmin, box.ymax, box.xmax}) {
                box_extent.add(corner);
            }
            for (const std::vector<float>& landmark : record.landmarks) {
                keypoint_extent.add(landmark[0]);
                keypoint_extent.add(landmark[1]);
            }
            m_boxes.push_back(box);
            m_poses.push_back(std::move(record));
        }
    });

    // Boxes and keypoints are judged apart: either may come normalised.
    const float width = static_cast<float>(m_model_input_width);
    const float height = static_cast<float>(m_model_input_height);
    // The choice is made once per frame, not per box, since a tiny pixel box near the origin would
    // look normalised on its own. For a 640 wide input, x = 0.5 becomes 320.
    if (!m_boxes.empty() && box_extent.normalised()) {
        for (BoxCornerEnc& box : m_boxes) {
            box.xmin *= width;
            box.xmax *= width;
            box.ymin *= height;
            box.ymax *= height;
        }
    }
    if (num_keypoints > 0 && !m_poses.empty() && keypoint_extent.normalised()) {
        for (pose::PoseYoloV8& record : m_poses) {
            for (std::vector<float>& landmark : record.landmarks) {
                // Only x and y are scaled; a confidence or any further value in the keypoint keeps
                // its decoded value.
                landmark[0] *= width;
                landmark[1] *= height;
            }
        }
    }
}

json PosePostprocessYoloV8::resultsStringPrepareYoloV8(const std::vector<pose::PoseYoloV8>& poses,
                                                       const std::vector<BoxCornerEnc>& boxes,
                                                       const std::vector<int32_t>& class_ids,
                                                       const std::vector<float>& scores) const
{
    KZ_ASSERT(boxes.size() == poses.size() && class_ids.size() == poses.size() && scores.size() == poses.size())
        << "every pose needs a box, a class id and a score";
    const int width = m_model_input_width;
    const int height = m_model_input_height;
    // Labels are used only when there is one per keypoint, which keeps the lookup by k below
    // within the list.
    const bool labelled = m_landmark_labels.size() == m_num_landmarks;
    json result = json::array();
    for (size_t i = 0; i < poses.size(); ++i) {
        const pose::PoseYoloV8& p = poses[i];
        json landmarks = json::array();
        for (size_t k = 0; k < p.landmarks.size(); ++k) {
            const std::vector<float>& values = p.landmarks[k];
            json point = json::array({pose::coordinateClamp(values[0], width), pose::coordinateClamp(values[1], height)});
            // Values from the third on are appended unclamped, because the image size limits only
            // x and y.
            for (size_t v = 2; v < values.size(); ++v) {
                point.push_back(static_cast<double>(values[v]));
            }
            json keypoint = json::object();
            keypoint[ResultTags::tag_landmark] = std::move(point);
            if (labelled) {
                keypoint[ResultTags::tag_label] = m_landmark_labels[k];
            }
            keypoint[ResultTags::tag_category_id] = static_cast<int64_t>(k);
            keypoint[ResultTags::tag_score] = static_cast<double>(p.landmarkScores[k]);
            // Links are keyed by the decimal text of the keypoint index, such as "5". A keypoint
            // without an entry gets an empty array, so the field is present either way.
            const auto linked = m_connections.find(std::to_string(k));
            keypoint[ResultTags::tag_connect] = linked == m_connections.end() ? json::array() : json(linked->second);
            landmarks.push_back(std::move(keypoint));
        }
        const BoxCornerEnc& box = boxes[i];
        json entry = json::object();
        entry[ResultTags::tag_score] = static_cast<double>(p.score);
        entry[ResultTags::tag_landmarks] = std::move(landmarks);
        entry[ResultTags::tag_category_id] = class_ids[i];
        entry[ResultTags::tag_label] = labelGet(class_ids[i]);
        // The stored corner order is y first, while the result lists xmin, ymin, xmax, ymax.
        entry[ResultTags::tag_bbox] = {pose::coordinateClamp(box.xmin, width), pose::coordinateClamp(box.ymin, height), pose::coordinateClamp(box.xmax, width),
                                       pose::coordinateClamp(box.ymax, height)};
        result.push_back(std::move(entry));
    }
    return result;
}

}  // namespace KZ
