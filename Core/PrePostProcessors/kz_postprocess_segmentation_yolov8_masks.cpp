// YOLOv8 instance segmentation: each kept detection's mask on the prototype
// grid and its up-sampling to the detection's box.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_segmentation_yolov8.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

constexpr const char kPrefix[] = "YOLOv8 Segmentation postprocessor: ";

using RowMajorBlock = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// value clamped to [low, high]; NaN gives low.
float clampedOrLow(float value, float low, float high)
{
    if (!(value > low)) {
        return low;
    }
    return value < high ? value : high;
}

// A grid bound: computed in double, narrowed to float32, clamped to [0, limit], truncated.
int32_t gridBound(double value, int32_t limit)
{
    return static_cast<int32_t>(clampedOrLow(static_cast<float>(value), 0.0f, static_cast<float>(limit)));
}

// A mask-box corner: the box edge rounded up, clamped to [0, limit].
float maskCorner(float edge, double scale, int32_t limit)
{
    return clampedOrLow(static_cast<float>(std::ceil(edge * scale)), 0.0f, static_cast<float>(limit));
}

// sigmoid(v) for a positive logit, 0 otherwise.
float positiveSigmoid(float v)
{
    return v > 0.0f ? 1.0f / (1.0f + std::exp(-v)) : 0.0f;
}

}  // namespace

std::pair<int32_t, int32_t> SegmentationPostprocessYoloV8::prototypeGridGet(uint64_t pixels) const
{
    const uint64_t width = static_cast<uint64_t>(std::max(m_model_input_width, 0));
    const uint64_t height = static_cast<uint64_t>(std::max(m_model_input_height, 0));
    uint64_t scaled = 0;
    if (width == 0 || __builtin_mul_overflow(pixels, height, &scaled)) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     kPrefix + std::to_string(pixels) + " prototype pixels give no grid on a model input of " +
                         std::to_string(m_model_input_width) + "x" + std::to_string(m_model_input_height));
    }
    // The grid has the model input's aspect ratio: mh / mw = H / W.
    const uint64_t rows = static_cast<uint64_t>(std::sqrt(static_cast<double>(scaled / width)));
    const uint64_t columns = rows == 0 ? 0 : pixels / rows;
    const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (rows == 0 || columns == 0 || rows > largest || columns > largest) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     kPrefix + std::to_string(pixels) + " prototype pixels give a grid of " + std::to_string(rows) +
                         "x" + std::to_string(columns) + " on a model input of " +
                         std::to_string(m_model_input_width) + "x" + std::to_string(m_model_input_height));
    }
    return {static_cast<int32_t>(rows), static_cast<int32_t>(columns)};
}

void SegmentationPostprocessYoloV8::processMasks(const std::vector<std::vector<float>>& coefficient_rows,
                                                 const std::vector<BoxCornerEnc>& boxes, std::vector<json>& masks)
{
    KZ_TRACE_SCOPE(SegmentationPostprocessYoloV8, KZTrace::lvlFull, "SegmentationPostprocessYoloV8::processMasks");
    masks.assign(coefficient_rows.size(), json());
    if (coefficient_rows.empty()) {
        return;
    }
    if (boxes.size() != coefficient_rows.size()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     kPrefix + std::to_string(coefficient_rows.size()) + " coefficient rows for " +
                         std::to_string(boxes.size()) + " boxes");
    }
    const float* prototypes =
        m_prototypes_borrowed != nullptr ? m_prototypes_borrowed
                                         : (m_prototypes_dequantised.empty() ? nullptr : m_prototypes_dequantised.data());
    if (prototypes == nullptr || m_prototype_shape.size() != 3) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     std::string(kPrefix) + "masks need the prototypes of the current frame");
    }
    const uint64_t pixels = m_prototype_shape[1];
    const Eigen::Index channels = static_cast<Eigen::Index>(m_prototype_shape[2]);
    const auto [mh, mw] = prototypeGridGet(pixels);

    std::vector<float> probabilities(static_cast<size_t>(mh) * static_cast<size_t>(mw));
    const auto [sx, sy] = boxScalesGet();
    const float rx = static_cast<float>(mw) / static_cast<float>(m_model_input_width);
    const float ry = static_cast<float>(mh) / static_cast<float>(m_model_input_height);
    std::vector<uint8_t> mask;
    for (size_t i = 0; i < coefficient_rows.size(); ++i) {
        const BoxCornerEnc& box = boxes[i];
        const std::vector<float>& row = coefficient_rows[i];
        if (row.size() != static_cast<size_t>(channels)) {
            KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                         std::string(kPrefix) + "a coefficient row of " + std::to_string(row.size()) +
                             " values for prototypes of " + std::to_string(channels) + " per pixel");
        }
        // The box region on the grid, one cell wider on every side.
        const int32_t gx0 = gridBound(std::floor(box.xmin * sx * rx) - 1, mw);
        const int32_t gy0 = gridBound(std::floor(box.ymin * sy * ry) - 1, mh);
        const int32_t gx1 = gridBound(std::ceil(box.xmax * sx * rx) + 1, mw);
        const int32_t gy1 = gridBound(std::ceil(box.ymax * sy * ry) + 1, mh);

        // Only the region holds values; every other cell is 0 from the
        // allocation or from clearing the previous detection's region.
        const auto region_rows = [&](const auto& row_do) {
            for (int32_t y = gy0; y < gy1; ++y) {
                const uint64_t first = static_cast<uint64_t>(y) * static_cast<uint64_t>(mw) + static_cast<uint64_t>(gx0);
                row_do(first, static_cast<Eigen::Index>(gx1 - gx0));
            }
        };
        if (gx1 > gx0) {
            const Eigen::Map<const Eigen::VectorXf> coefficients(row.data(), channels);
            region_rows([&](uint64_t first, Eigen::Index cells) {
                const Eigen::Map<const RowMajorBlock> block(prototypes + first * static_cast<uint64_t>(channels), cells,
                                                            channels);
                Eigen::Map<Eigen::VectorXf> logits(probabilities.data() + first, cells);
                logits.noalias() = block * coefficients;
                logits = logits.unaryExpr(&positiveSigmoid);
            });
        }

        const BoxCornerEnc mask_box{maskCorner(box.ymin, sy, m_model_input_height),
                                    maskCorner(box.xmin, sx, m_model_input_width),
                                    maskCorner(box.ymax, sy, m_model_input_height),
                                    maskCorner(box.xmax, sx, m_model_input_width)};
        bilinearInterpolateMask(probabilities, mh, mw, mask_box, mask);
        masks[i] = rle(mask, mask_box);
        if (gx1 > gx0) {
            region_rows([&](uint64_t first, Eigen::Index cells) {
                std::fill_n(probabilities.begin() + static_cast<std::ptrdiff_t>(first), cells, 0.0f);
            });
        }
    }
}

void SegmentationPostprocessYoloV8::bilinearInterpolateMask(const std::vector<float>& probabilities,
                                                            const int32_t& grid_height, const int32_t& grid_width,
                                                            const BoxCornerEnc& mask_box,
                                                            std::vector<uint8_t>& mask) const
{
    KZ_TRACE_SCOPE(SegmentationPostprocessYoloV8, KZTrace::lvlFull,
                   "SegmentationPostprocessYoloV8::bilinearInterpolateMask");
    const int32_t mh = grid_height;
    const int32_t mw = grid_width;
    if (mh <= 0 || mw <= 0 || probabilities.size() / static_cast<size_t>(mw) < static_cast<size_t>(mh) ||
        m_model_input_width <= 0 || m_model_input_height <= 0) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     std::string(kPrefix) + "a grid of " + std::to_string(mh) + "x" + std::to_string(mw) + " with " +
                         std::to_string(probabilities.size()) + " probabilities on a model input of " +
                         std::to_string(m_model_input_width) + "x" + std::to_string(m_model_input_height));
    }
    // The mask box lies within the model input, so its corners fit its pixel range.
    const float width = static_cast<float>(m_model_input_width);
    const float height = static_cast<float>(m_model_input_height);
    const int32_t bx0 = static_cast<int32_t>(clampedOrLow(mask_box.xmin, 0.0f, width));
    const int32_t by0 = static_cast<int32_t>(clampedOrLow(mask_box.ymin, 0.0f, height));
    const int32_t bx1 = std::max(bx0, static_cast<int32_t>(clampedOrLow(mask_box.xmax, 0.0f, width)));
    const int32_t by1 = std::max(by0, static_cast<int32_t>(clampedOrLow(mask_box.ymax, 0.0f, height)));
    mask.assign(static_cast<size_t>(by1 - by0) * static_cast<size_t>(bx1 - bx0), 0);

    const float ratio_y = static_cast<float>(mh) / height;
    const float ratio_x = static_cast<float>(mw) / width;
    // Source position of a pixel centre: the cell below it (truncated towards
    // zero, so the first pixels use cell 0 with a negative weight), the next
    // cell (within the grid) and the weight of the next.
    struct Source {
        int32_t first;
        int32_t second;
        float weight;
    };
    const auto source = [](int32_t pixel, float ratio, int32_t cells) {
        const float position = (static_cast<float>(pixel) + 0.5f) * ratio - 0.5f;
        const int32_t first = std::min(static_cast<int32_t>(position), cells - 1);
        return Source{first, std::min(first + 1, cells - 1), position - static_cast<float>(first)};
    };
    std::vector<Source> columns;
    columns.reserve(static_cast<size_t>(bx1 - bx0));
    for (int32_t x = bx0; x < bx1; ++x) {
        columns.push_back(source(x, ratio_x, mw));
    }
    uint8_t* out = mask.data();
    for (int32_t y = by0; y < by1; ++y) {
        const Source row = source(y, ratio_y, mh);
        const float* upper = probabilities.data() + static_cast<size_t>(row.first) * static_cast<size_t>(mw);
        const float* lower = probabilities.data() + static_cast<size_t>(row.second) * static_cast<size_t>(mw);
        const float dy = row.weight;
        for (const Source& column : columns) {
            const float dx = column.weight;
            const float v = (1.0f - dy) * ((1.0f - dx) * upper[column.first] + dx * upper[column.second]) +
                            dy * ((1.0f - dx) * lower[column.first] + dx * lower[column.second]);
            *out++ = v > 0.5f ? 1 : 0;
        }
    }
}

}  // namespace KZ
