#pragma once
// Heat-map pose scenes for the pose tests: maps on a grid whose poses are
// known because every keypoint is a separate peak and every offset is exact.

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_pose_detection_decoder.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace kztest {

// Maps in row-major HWC order: heat map (17 channels, a low logit
// everywhere), short offsets (34, zero) and mid offsets (64, zero).
struct PoseScene {
    static constexpr float kBackground = -10.0f;
    int H;
    int W;
    std::vector<float> heat;
    std::vector<float> shorts;
    std::vector<float> mids;

    PoseScene(int rows, int columns)
        : H(rows), W(columns), heat(static_cast<size_t>(rows * columns * 17), kBackground),
          shorts(static_cast<size_t>(rows * columns * 34), 0.0f), mids(static_cast<size_t>(rows * columns * 64), 0.0f)
    {
    }

    size_t at(int row, int column, int channels, int channel) const
    {
        return static_cast<size_t>((row * W + column) * channels + channel);
    }

    // Keypoint k of a person whose top-left cell is (row, column): a block of
    // five rows and four columns, k at (row + k / 4, column + k % 4).
    static std::pair<int, int> keypointCell(int row, int column, int k) { return {row + k / 4, column + k % 4}; }

    // One person: each keypoint a peak of logits[k] at its cell, and each edge's
    // mid offsets at its start cell pointing exactly at its end cell, times unit
    // (the offsets a model reports in input pixels are grid cells times stride).
    void personAdd(int row, int column, const std::array<float, 17>& logits, float unit = 1.0f)
    {
        for (int k = 0; k < 17; ++k) {
            const auto [r, c] = keypointCell(row, column, k);
            heat[at(r, c, 17, k)] = logits[static_cast<size_t>(k)];
        }
        for (int e = 0; e < 16; ++e) {
            const auto [pr, pc] = keypointCell(row, column, pose::s_EdgeList[e].parent);
            const auto [cr, cc] = keypointCell(row, column, pose::s_EdgeList[e].child);
            mids[at(pr, pc, 64, e)] = static_cast<float>(cr - pr) * unit;
            mids[at(pr, pc, 64, 16 + e)] = static_cast<float>(cc - pc) * unit;
            mids[at(cr, cc, 64, 32 + e)] = static_cast<float>(pr - cr) * unit;
            mids[at(cr, cc, 64, 48 + e)] = static_cast<float>(pc - cc) * unit;
        }
    }

    // The maps as [1, H, W, C] float32 tensors with the given ids.
    KZ::BasicTensorVector tensors(int32_t heat_id = 0, int32_t short_id = 1, int32_t mid_id = 2) const
    {
        const uint64_t h = static_cast<uint64_t>(H);
        const uint64_t w = static_cast<uint64_t>(W);
        KZ::BasicTensorVector out;
        out.push_back(tensorOf<float>(heat_id, "float_heatmaps", {1, h, w, 17}, heat));
        out.push_back(tensorOf<float>(short_id, "float_short_offsets", {1, h, w, 34}, shorts));
        out.push_back(tensorOf<float>(mid_id, "float_mid_offsets", {1, h, w, 64}, mids));
        return out;
    }
};

inline std::array<float, 17> uniformLogits(float logit)
{
    std::array<float, 17> logits{};
    logits.fill(logit);
    return logits;
}

// The keypoint probability of a logit as the decoder forms it.
inline float keypointProbability(float logit)
{
    return static_cast<float>(1.0 / (1.0 + static_cast<double>(std::exp(-logit))));
}

}  // namespace kztest
