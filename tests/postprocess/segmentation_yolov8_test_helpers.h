#pragma once
// Helpers of the YOLOv8 instance-segmentation tests: an independent decoder
// of mask objects and a small model whose ten outputs a test fills in.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_segmentation_yolov8.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace kztest {

// Standard Base64 with '=' padding, decoded bit by bit.
inline std::vector<uint8_t> base64Decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    EXPECT_EQ(text.size() % 4, 0u) << text;
    std::vector<uint8_t> bytes;
    uint32_t buffer = 0;
    int bits = 0;
    for (const char ch : text) {
        if (ch == '=') {
            break;
        }
        const size_t value = alphabet.find(ch);
        EXPECT_NE(value, std::string::npos) << "not Base64: " << text;
        buffer = (buffer << 6) | static_cast<uint32_t>(value & 63u);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uint8_t>((buffer >> bits) & 0xffu));
        }
    }
    return bytes;
}

struct Runs {
    std::vector<uint32_t> values;
    std::vector<uint32_t> lengths;
};

// The run values and lengths of a mask object's "data" (little-endian uint32 words).
inline Runs runsDecode(const std::string& data)
{
    const std::vector<uint8_t> bytes = base64Decode(data);
    EXPECT_EQ(bytes.size() % 8, 0u);
    std::vector<uint32_t> words;
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
        words.push_back(uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
                        uint32_t{bytes[i + 3]} << 24);
    }
    const size_t half = words.size() / 2;
    return {std::vector<uint32_t>(words.begin(), words.begin() + static_cast<long>(half)),
            std::vector<uint32_t>(words.begin() + static_cast<long>(half), words.end())};
}

// The row-major bytes of a mask object, checking that the runs alternate,
// are non-empty and cover width x height pixels.
inline std::vector<uint8_t> maskDecode(const KZ::json& mask_object)
{
    const int width = mask_object.at("width").get<int>();
    const int height = mask_object.at("height").get<int>();
    const Runs runs = runsDecode(mask_object.at("data").get<std::string>());
    std::vector<uint8_t> mask;
    for (size_t i = 0; i < runs.values.size(); ++i) {
        EXPECT_LE(runs.values[i], 1u);
        EXPECT_GE(runs.lengths[i], 1u);
        if (i > 0) {
            EXPECT_NE(runs.values[i], runs.values[i - 1]) << "runs must alternate";
        }
        mask.insert(mask.end(), runs.lengths[i], static_cast<uint8_t>(runs.values[i]));
    }
    EXPECT_EQ(mask.size(), static_cast<size_t>(width) * static_cast<size_t>(height));
    return mask;
}

// A 640 x 640 (or other) model with three heads (strides 8, 16, 32), two
// classes, 16 bins and `channels` values per mask row, all outputs float32.
// Roles: 0-2 box outputs of heads 0-2, 3-5 class outputs, 6-8 coefficient
// outputs, 9 prototypes; the tensor of role r has id 100 + r.
struct SegModel {
    static constexpr int kStrides[3] = {8, 16, 32};
    int width;
    int height;
    int classes = 2;
    int bins;
    uint64_t channels;
    std::array<std::vector<float>, 3> box;
    std::array<std::vector<float>, 3> cls;
    std::array<std::vector<float>, 3> coef;
    std::vector<float> proto;

    explicit SegModel(int w = 640, int h = 640, uint64_t mask_channels = 32, int bin_count = 16)
        : width(w), height(h), bins(bin_count), channels(mask_channels)
    {
        for (int head = 0; head < 3; ++head) {
            box[head].assign(cells(head) * 4 * bins, 0.0f);
            cls[head].assign(cells(head) * classes, -20.0f);
            coef[head].assign(cells(head) * channels, 0.0f);
        }
        proto.assign(protoPixels() * channels, 0.0f);
    }

    uint64_t gridWidth(int head) const { return static_cast<uint64_t>(width / kStrides[head]); }
    uint64_t cells(int head) const { return gridWidth(head) * static_cast<uint64_t>(height / kStrides[head]); }
    uint64_t protoColumns() const { return static_cast<uint64_t>(width / 4); }
    uint64_t protoPixels() const { return protoColumns() * static_cast<uint64_t>(height / 4); }
    float& protoAt(uint64_t y, uint64_t x, uint64_t channel) { return proto[(y * protoColumns() + x) * channels + channel]; }

    // A candidate at (row, col) of the head: one class logit, side distances
    // (left, top, right, bottom) in whole strides, its coefficient row.
    void detect(int head, uint64_t row, uint64_t col, int class_id, float logit, std::array<int, 4> sides,
                const std::vector<float>& coefficients)
    {
        const uint64_t cell = row * gridWidth(head) + col;
        cls[head][cell * classes + class_id] = logit;
        for (int side = 0; side < 4; ++side) {
            // One dominant bin: the softmax expectation is that bin's index.
            box[head][cell * 4 * bins + side * bins + sides[side]] = 50.0f;
        }
        std::copy(coefficients.begin(), coefficients.end(), coef[head].begin() + static_cast<long>(cell * channels));
    }

    KZ::BasicTensor roleTensor(int role) const
    {
        const int32_t id = 100 + role;
        if (role < 3) {
            return tensorOf<float>(id, "box", {1, cells(role), 4 * static_cast<uint64_t>(bins)}, box[role]);
        }
        if (role < 6) {
            return tensorOf<float>(id, "cls", {1, cells(role - 3), static_cast<uint64_t>(classes)}, cls[role - 3]);
        }
        if (role < 9) {
            return tensorOf<float>(id, "coef", {1, cells(role - 6), channels}, coef[role - 6]);
        }
        return tensorOf<float>(id, "proto", {1, protoPixels(), channels}, proto);
    }

    // The ten outputs in the given role order (not the head order by default).
    KZ::BasicTensorVector frame(const std::vector<int>& order = {9, 2, 5, 8, 0, 3, 6, 1, 4, 7}) const
    {
        KZ::BasicTensorVector tensors;
        for (const int role : order) {
            tensors.push_back(roleTensor(role));
        }
        return tensors;
    }
};

// The ids of the roles in PostProcessorInputs order.
inline KZ::json allInputIds()
{
    return KZ::json::array({100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
}

inline KZ::json segDocument(int width = 640, int height = 640, const KZ::json& post = KZ::json::object(),
                            int classes = 2)
{
    return detectionDocument("SegmentationYoloV8", width, height, classes, post);
}

}  // namespace kztest
