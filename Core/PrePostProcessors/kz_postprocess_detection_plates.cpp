/*
 * Builds one plate reading out of separate character detections by ordering them on their left
 * edges and joining their labels. The two decoder-specific overrides only forward to that shared
 * builder, so anchor-based and YOLOv8 decoding yield the same form of result.
 */
#include "Core/PrePostProcessors/kz_postprocess_detection_plates.h"

#include <cmath>
#include <queue>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Core/kz_module_constants.h"

namespace KZ {

json DetectionPostprocessPlates::resultsPrepare(const std::vector<BoxCornerEnc>& boxes,
                                                const std::vector<int>& class_ids, const std::vector<float>& scores)
{
    if (boxes.empty()) {
        return json::array({{{ResultTags::tag_label, ""}, {ResultTags::tag_score, 0}}});
    }
    const double scale_x = boxScalesGet().first;
    // Greatest first: left edge, then label, then score.
    std::priority_queue<std::tuple<double, std::string, double>> characters;
    const size_t count = std::min({boxes.size(), class_ids.size(), scores.size()});
    for (size_t i = 0; i < count; ++i) {
        characters.emplace(static_cast<double>(boxes[i].xmin) * scale_x, labelGet(class_ids[i]),
                           static_cast<double>(scores[i]));
    }
    // The queue hands out the rightmost character first, so each label goes in at the front: left
    // edges 30 for B and 10 for A give "B", then "AB".
    std::string text;
    double product = 1.0;
    while (!characters.empty()) {
        // These names refer into the queue's top element, so they must be used before pop destroys
        // it.
        const auto& [left, label, score] = characters.top();
        text.insert(0, label);
        product *= score;
        characters.pop();
    }
    // Scores 0.9 and 0.4 multiply to 0.36, and the square root gives 0.6.
    const double confidence = std::pow(product, 1.0 / static_cast<double>(count));
    return json::array({{{ResultTags::tag_label, text}, {ResultTags::tag_score, confidence}}});
}

json DetectionPostprocessYoloPlates::resultsPrepare(const std::vector<BoxCornerEnc>& boxes,
                                                    const std::vector<int>& class_ids,
                                                    const std::vector<float>& scores)
{
    // The qualified name bypasses virtual dispatch, which would lead back to this override and
    // recurse without end.
    return DetectionPostprocessPlates::resultsPrepare(boxes, class_ids, scores);
}

json DetectionPostprocessYoloV8Plates::resultsPrepare(const std::vector<BoxCornerEnc>& boxes,
                                                      const std::vector<int>& class_ids,
                                                      const std::vector<float>& scores)
{
    return DetectionPostprocessPlates::resultsPrepare(boxes, class_ids, scores);
}

}  // namespace KZ
