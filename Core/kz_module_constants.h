#pragma once
// Constant texts that several components of the core module share: the keys
// of the post-processors' JSON results and the stem of the Python
// post-processing worker script. Built once, never written.

#include <string>

// Keys of the JSON results that the post-processors produce.
struct ResultTags {
    static inline const std::string tag_category_id{"category_id"};
    static inline const std::string tag_label{"label"};
    static inline const std::string tag_score{"score"};
    static inline const std::string tag_handedness{"handedness"};
    static inline const std::string tag_bbox{"bbox"};
    static inline const std::string tag_landmark{"landmark"};
    static inline const std::string tag_world_landmark{"world_landmark"};
    static inline const std::string tag_landmarks{"landmarks"};
    static inline const std::string tag_connect{"connect"};
    static inline const std::string tag_mask{"mask"};
    static inline const std::string tag_angle{"angle"};
};

namespace KZ {

// Stem of the Python worker script that the post-processing client starts.
inline const std::string PPROC_SERVER_MODULE{"pproc_worker"};

}  // namespace KZ
