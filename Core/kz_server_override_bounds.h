#pragma once
// What a peer's stream configuration may change of the limits that decide how
// much work one frame's suppression does: "MaxDetections",
// "MaxDetectionsPerClass" and "MaxClassesPerDetection" may be lowered, never
// raised above the model's own values (its document's, else the defaults), so
// that a frame costs at most what the model's owner set, whatever a peer asks.

#include <cstddef>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Utilities/kz_model_parameters.h"

namespace KZ {

class OverrideBounds {
public:
    // Takes the bounded parameters out of config (a stream's overrides), so
    // that merging it leaves the model's own values; a value that is not a
    // whole number raises as merging it would.
    explicit OverrideBounds(nlohmann::json& config);

    // Sets each bounded parameter that was asked for to the lower of the
    // asked value and the one params holds (the model's own).
    void apply(ModelParamsWriteAccess& params) const;

private:
    // Which bounded parameter (its place in the list), and the value asked.
    std::vector<std::pair<size_t, int>> m_asked;
};

}  // namespace KZ
