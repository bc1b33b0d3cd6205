#include "Core/kz_server_override_bounds.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

namespace KZ {

namespace {

struct Bounded {
    const char* name;
    ModelParamsReadAccess::ExistTest exist;
    ModelParamsReadAccess::Getter<int> get;
};

const Bounded kBounded[] = {
    {"MaxDetections", &ModelParamsReadAccess::MaxDetections_exist, &ModelParamsReadAccess::MaxDetections_get},
    {"MaxDetectionsPerClass", &ModelParamsReadAccess::MaxDetectionsPerClass_exist,
     &ModelParamsReadAccess::MaxDetectionsPerClass_get},
    {"MaxClassesPerDetection", &ModelParamsReadAccess::MaxClassesPerDetection_exist,
     &ModelParamsReadAccess::MaxClassesPerDetection_get},
};

constexpr const char* kSection = "POST_PROCESS";

}  // namespace

OverrideBounds::OverrideBounds(nlohmann::json& config)
{
    if (!config.is_object()) {
        return;
    }
    const ModelParamsReadAccess asked(config);
    for (size_t which = 0; which < std::size(kBounded); ++which) {
        // Merging reads element 0 of the section only.
        const Bounded& bounded = kBounded[which];
        if ((asked.*bounded.exist)(0)) {
            m_asked.emplace_back(which, (asked.*bounded.get)(0));
        }
    }
    for (const auto& [which, value] : m_asked) {
        config[kSection][0].erase(kBounded[which].name);
    }
}

void OverrideBounds::apply(ModelParamsWriteAccess& params) const
{
    for (const auto& [which, value] : m_asked) {
        const Bounded& bounded = kBounded[which];
        params.paramSet(kSection, bounded.name, std::min(value, (params.*bounded.get)(0)), 0);
    }
}

}  // namespace KZ
