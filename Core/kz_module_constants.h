#pragma once
// Constant texts that several components of the core module share: the keys
// of the post-processors' JSON results. Literals, never destroyed: pipeline
// threads may still write a result while the process exits.

// Keys of the JSON results that the post-processors produce.
struct ResultTags {
    static constexpr const char* tag_category_id = "category_id";
    static constexpr const char* tag_label = "label";
    static constexpr const char* tag_score = "score";
    static constexpr const char* tag_handedness = "handedness";
    static constexpr const char* tag_bbox = "bbox";
    static constexpr const char* tag_landmark = "landmark";
    static constexpr const char* tag_world_landmark = "world_landmark";
    static constexpr const char* tag_landmarks = "landmarks";
    static constexpr const char* tag_connect = "connect";
    static constexpr const char* tag_mask = "mask";
    static constexpr const char* tag_angle = "angle";
};
