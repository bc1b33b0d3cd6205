// Post-processor "BodyPix": poses plus person and body-part maps.

#include "Core/PrePostProcessors/kz_postprocess_pose_detection_bodypix.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_assert.h"

namespace KZ {

namespace {

// Splits the six outputs of a person-segmentation model by tensor name into a pose group and a
// segmentation group, runs a separate post-processor on each and returns both results in one
// array. The segmentation half converts its two maps to floats, takes the grid from the body-part
// map and checks both maps against it. Only then does it normalise the body-part channels per
// pixel, in place, and serialise the two maps. Both halves empty the list they are given, so the
// groups are moved out of the input before either half runs.
constexpr uint64_t kBodyParts = 24;

// Views of literals: a pipeline thread may still finish a frame while the
// process exits, and exit frees none of them.
constexpr std::array<std::string_view, 3> kPoseTensorNames = {"float_heatmaps", "float_short_offsets",
                                                              "float_mid_offsets"};
constexpr std::array<std::string_view, 2> kSegmentationTensorNames = {"float_segments", "float_part_heatmaps"};

template <size_t N>
std::unordered_set<std::string> nameSet(const std::array<std::string_view, N>& names)
{
    std::unordered_set<std::string> set;
    for (const std::string_view name : names) {
        set.emplace(name);
    }
    return set;
}

// Moves the tensors whose names are among names, in input order.
template <size_t N>
BasicTensorVector tensorsNamedTake(BasicTensorVector& input, const std::array<std::string_view, N>& names)
{
    BasicTensorVector taken;
    for (BasicTensor& tensor : input) {
        if (std::find(names.begin(), names.end(), tensor.m_name) != names.end()) {
            // Nothing is erased from the input here, so the loop's iterators stay valid; the
            // caller clears the list once both groups are taken.
            taken.push_back(std::move(tensor));
            tensor.dealloc();
        }
    }
    return taken;
}

// Per pixel: e^(v - max) over the channels, summed in channel order, then normalised.
void softmaxPerPixel(std::vector<float>& values, uint64_t pixels, uint64_t channels)
{
    for (uint64_t p = 0; p < pixels; ++p) {
        float* pixel = values.data() + p * channels;
        // Subtracting the largest value makes its own term e^0 = 1, so for finite values no term
        // overflows and the sum is at least 1. Without it, a value of 100 would already overflow a
        // float. With two channels holding 2 and 0, the terms are 1 and 0.135, and the results
        // about 0.881 and 0.119.
        const float largest = *std::max_element(pixel, pixel + channels);
        float sum = 0.0f;
        for (uint64_t c = 0; c < channels; ++c) {
            pixel[c] = std::exp(pixel[c] - largest);
            sum += pixel[c];
        }
        for (uint64_t c = 0; c < channels; ++c) {
            pixel[c] /= sum;
        }
    }
}

// A float32 tensor over the vector's first values, serialised while it borrows them.
json mapSerialize(const std::string& name, const BasicTensor::shape_t& shape, std::vector<float>& values)
{
    // The shape must not ask for more values than the vector holds; forward checks that before it
    // calls this.
    BasicTensor tensor;
    tensor.alloc<float>(0, name, shape, BasicTensor::quant_params_t(), values.data());
    return JsonHelper::tensorSerialize(tensor);
}

[[noreturn]] void mapTooShort(const char* map, size_t values, uint64_t needed)
{
    KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                 std::string("BodyPix postprocessor: the ") + map + " holds " + std::to_string(values) +
                     " values, fewer than the " + std::to_string(needed) + " that the body-part grid needs");
}

}  // namespace

json BodyPixSegmentationPostprocess::forward(BasicTensorVector& input)
{
    KZ_ASSERT_EQ(input.size(), 2) << "input.size() is the number of input tensors";
    const bool by_id = !m_PostProcessorInputs.empty();
    if (by_id && m_PostProcessorInputs.size() < 2) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                     "BodyPix postprocessor: PostProcessorInputs names " +
                         std::to_string(m_PostProcessorInputs.size()) +
                         " tensors, but the segment map and the body-part map need 2");
    }
    std::vector<float> input_heatmap;
    std::vector<float> input_bodyparts;
    uint64_t H = 0;
    uint64_t W = 0;
    for (BasicTensor& tensor : input) {
        bool segments = false;
        bool parts = false;
        if (by_id) {
            segments = tensor.m_id == m_PostProcessorInputs[0];
            parts = tensor.m_id == m_PostProcessorInputs[1];
        } else {
            const BasicTensor::shape_t& ishape = tensor.m_shape;
            // Only this branch insists on four dimensions. A map chosen by id can have any shape,
            // which is why the body-part branch below checks for three dimensions before it reads
            // H and W.
            KZ_ASSERT_EQ(ishape.size(), 4);
            segments = ishape.back() == 1;
            parts = ishape.back() == kBodyParts;
            if (!segments && !parts) {
                KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "DetectionPostprocess: input tensor is unknown");
            }
        }
        if (segments) {
            input_heatmap = pose::tensorDequantize(tensor, 1.0f);
        }
        if (parts) {
            if (tensor.m_shape.size() < 3) {
                KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                             "BodyPix postprocessor: the body-part map '" + tensor.m_name + "' has shape " +
                                 BasicTensor::shapeStringGet(tensor.m_shape) +
                                 ", but the grid needs the layout [1, H, W, 24]");
            }
            // Read before dealloc at the end of the loop body. The shape of the segment map plays
            // no part in the grid.
            H = tensor.m_shape[1];
            W = tensor.m_shape[2];
            input_bodyparts = pose::tensorDequantize(tensor, 1.0f);
        }
        tensor.dealloc();
    }
    input.clear();

    // Fails when a map was not found, for example when both tensors have 24 channels and the
    // second replaced the first.
    KZ_ASSERT_FALSE(input_heatmap.empty());
    KZ_ASSERT_FALSE(input_bodyparts.empty());
    uint64_t pixels = 0;
    uint64_t part_values = 0;
    // The products are checked for overflow because a wrapped, small result would pass the size
    // comparison. A 33 x 33 grid has 1089 pixels and needs 26136 body-part values.
    if (__builtin_mul_overflow(H, W, &pixels) || __builtin_mul_overflow(pixels, kBodyParts, &part_values) ||
        input_bodyparts.size() < part_values) {
        mapTooShort("body-part map", input_bodyparts.size(), part_values);
    }
    // One value per pixel is enough; any surplus is left out, since the result is serialised with
    // the shape H x W.
    if (input_heatmap.size() < pixels) {
        mapTooShort("segment map", input_heatmap.size(), pixels);
    }
    // Works through raw pointers over pixels x 24 values, so it has to follow the size checks.
    softmaxPerPixel(input_bodyparts, pixels, kBodyParts);

    json result = json::object();
    result["heatmaps"] = mapSerialize("heatmaps", {H, W}, input_heatmap);
    result["bodyparts"] = mapSerialize("bodyparts", {H, W, kBodyParts}, input_bodyparts);
    return result;
}

void BodyPixPostprocess::configure(const ModelParamsReadAccess& params)
{
    Postprocess::configure(params);
    m_posePostprocess.configure(params);
    m_segmentationPostprocess.configure(params);
}

json BodyPixPostprocess::forward(BasicTensorVector& input)
{
    KZ_ASSERT_EQ(input.size(), 6) << "input.size() is the number of input tensors";
    // A missing or repeated name is not noticed here, but by the tensor count that each half
    // checks in its own forward.
    BasicTensorVector pose_tensors = tensorsNamedTake(input, kPoseTensorNames);
    BasicTensorVector segmentation_tensors = tensorsNamedTake(input, kSegmentationTensorNames);
    input.clear();  // the unused output goes here
    // Each half gets its names and tensors through inputSelect before its forward, because forward
    // clears the list.
    m_posePostprocess.inputSelect(nameSet(kPoseTensorNames), pose_tensors);
    m_segmentationPostprocess.inputSelect(nameSet(kSegmentationTensorNames), segmentation_tensors);
    json result = json::array();
    result.push_back(m_posePostprocess.forward(pose_tensors));
    result.push_back(m_segmentationPostprocess.forward(segmentation_tensors));
    return result;
}

}  // namespace KZ
