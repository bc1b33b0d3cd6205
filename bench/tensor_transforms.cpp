// Tensor layout transform, element conversion and dequantisation, each beside
// a plain memcpy of the same bytes in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Utilities/kz_tensor_structs.h"

namespace {

using KZ::BasicTensor;

const BasicTensor::shape_t g_image_shape{1, 640, 640, 3};
const BasicTensor::shape_t g_output_shape{1, 8400, 84};

// The product of the dimensions; an empty shape gives 1 and a zero dimension gives 0.
uint64_t elementCount(const BasicTensor::shape_t& shape)
{
    uint64_t count = 1;
    for (const uint64_t dimension : shape) {
        count *= dimension;
    }
    return count;
}

// Repeatable bytes that vary from one to the next: 7, 38, 69 and so on, wrapping at 256, so index
// 8 gives 255 and index 9 gives 286 - 256 = 30. As 31 is odd, every run of 256 bytes holds each
// value once.
std::vector<uint8_t> pattern(uint64_t count)
{
    std::vector<uint8_t> bytes(count);
    for (uint64_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    return bytes;
}

// The baseline that the other benchmarks are read against. Both buffers are allocated before the
// loop, so only the copy is timed.
void memcpyBytes(benchmark::State& state, uint64_t bytes)
{
    const std::vector<uint8_t> source = pattern(bytes);
    std::vector<uint8_t> target(bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), bytes);
        // Nothing reads target, so without this and the clobber the compiler could drop the copy.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// 1x640x640x3 uint8 image: 1228800 bytes.
void BM_Image_Memcpy(benchmark::State& state)
{
    memcpyBytes(state, elementCount(g_image_shape));
}

// Four times the image's bytes, 4915200: as much as the float result of converting it.
void BM_Image_MemcpyFloatBytes(benchmark::State& state)
{
    memcpyBytes(state, elementCount(g_image_shape) * sizeof(float));
}

void BM_Image_NHWCToNCHW_UInt8(benchmark::State& state)
{
    BasicTensor tensor(0, "image", g_image_shape, KZ_UINT8);
    const std::vector<uint8_t> bytes = pattern(tensor.m_linear_size);
    std::memcpy(tensor.m_data, bytes.data(), bytes.size());
    for (auto _ : state) {
        // Each pass has to start from the NHWC shape again. Only the shape is put back; the bytes
        // stay as the previous pass left them.
        tensor.m_shape = g_image_shape;
        tensor.NHWCToNCHW();
        benchmark::DoNotOptimize(tensor.m_data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tensor.m_linear_size));
}

void BM_Image_NCHWToNHWC_UInt8(benchmark::State& state)
{
    const BasicTensor::shape_t nchw{1, 3, 640, 640};
    BasicTensor tensor(0, "image", nchw, KZ_UINT8);
    for (auto _ : state) {
        // Restored for the same reason as in the opposite transform above.
        tensor.m_shape = nchw;
        tensor.NCHWToNHWC();
        benchmark::DoNotOptimize(tensor.m_data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tensor.m_linear_size));
}

void BM_Image_ConvertUInt8ToFloat(benchmark::State& state)
{
    BasicTensor tensor(0, "image", g_image_shape, KZ_UINT8);
    for (auto _ : state) {
        // The result is a new tensor in every pass, so creating and releasing it counts in the
        // time.
        BasicTensor result = tensor.convert(KZ_FLT);
        benchmark::DoNotOptimize(result.m_data);
    }
    // The rate counts the uint8 bytes read, not the four times larger float output; compare it
    // with the memcpy benchmarks with that in mind.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tensor.m_linear_size));
}

// 1x8400x84 uint8 detector output: 705600 bytes in, 2822400 bytes out as float.
void BM_Output_MemcpyInputBytes(benchmark::State& state)
{
    memcpyBytes(state, elementCount(g_output_shape));
}

void BM_Output_MemcpyFloatBytes(benchmark::State& state)
{
    memcpyBytes(state, elementCount(g_output_shape) * sizeof(float));
}

void BM_Output_ConvertUInt8ToFloat(benchmark::State& state)
{
    BasicTensor tensor(0, "output", g_output_shape, KZ_UINT8);
    const std::vector<uint8_t> bytes = pattern(tensor.m_linear_size);
    std::memcpy(tensor.m_data, bytes.data(), bytes.size());
    for (auto _ : state) {
        BasicTensor result = tensor.convert(KZ_FLT);
        benchmark::DoNotOptimize(result.m_data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tensor.m_linear_size));
}

// The tensor borrows the same quantised codes every iteration; each dequantisation
// allocates its float output, as in post-processing.
void dequantizeOutput(benchmark::State& state, const BasicTensor::quant_params_t& quant)
{
    std::vector<uint8_t> codes = pattern(elementCount(g_output_shape));
    BasicTensor tensor;
    for (auto _ : state) {
        // Has to be repeated in every pass, because dequantize leaves the tensor holding floats in
        // place of the codes. The codes vector is declared before the tensor and so outlives it.
        tensor.alloc<uint8_t>(0, "output", g_output_shape, quant, codes.data());
        tensor.dequantize<uint8_t, float>();
        benchmark::DoNotOptimize(tensor.m_data);
    }
    // Counts the quantised input, one byte per element, as the conversion benchmarks do.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * codes.size()));
}

// Scales as model runtimes deliver them: float values.
void BM_Output_DequantizeUInt8_PerTensor(benchmark::State& state)
{
    // One scale for the whole tensor. Going through float first gives a double that a float holds
    // exactly.
    dequantizeOutput(state, BasicTensor::quant_params_t{-1, {{static_cast<double>(0.0039215f), 3}}});
}

// One entry for each of the 84 channels of the output shape's last dimension, index 2. Scales rise
// from 0.001 to 0.084 and the second value cycles through 0 to 4, so channel 83 gets 0.084 and 3.
// With float_scales each scale is rounded to float before it is widened again; without it, the
// double keeps digits that a float would lose.
BasicTensor::quant_params_t perChannelQuant(bool float_scales)
{
    BasicTensor::quant_params_t quant{2, {}};
    for (int channel = 0; channel < 84; ++channel) {
        const double scale = 0.001 * (channel + 1);
        quant.m_scales.push_back({float_scales ? static_cast<double>(static_cast<float>(scale)) : scale, channel % 5});
    }
    return quant;
}

void BM_Output_DequantizeUInt8_PerChannel(benchmark::State& state)
{
    dequantizeOutput(state, perChannelQuant(true));
}

// Scales that no float holds exactly take the double-precision kernel.
void BM_Output_DequantizeUInt8_PerChannelDoubleScales(benchmark::State& state)
{
    dequantizeOutput(state, perChannelQuant(false));
}

// Registered in this order so that each memcpy baseline is listed ahead of the transforms it is
// compared with.
BENCHMARK(BM_Image_Memcpy);
BENCHMARK(BM_Image_MemcpyFloatBytes);
BENCHMARK(BM_Image_NHWCToNCHW_UInt8);
BENCHMARK(BM_Image_NCHWToNHWC_UInt8);
BENCHMARK(BM_Image_ConvertUInt8ToFloat);
BENCHMARK(BM_Output_MemcpyInputBytes);
BENCHMARK(BM_Output_MemcpyFloatBytes);
BENCHMARK(BM_Output_ConvertUInt8ToFloat);
BENCHMARK(BM_Output_DequantizeUInt8_PerTensor);
BENCHMARK(BM_Output_DequantizeUInt8_PerChannel);
BENCHMARK(BM_Output_DequantizeUInt8_PerChannelDoubleScales);

}  // namespace

BENCHMARK_MAIN();
