// The Whisper-style log-mel pipeline: reflect-padded power spectrum with an
// FFT as long as the frame, area-normalised Slaney mel filters, log10 with a
// floor of 1e-10, a dynamic range of 8 decades below the spectrogram's
// maximum, (x + 4) / 4, written time-major (NHWC) or mel-major (NCHW).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/PrePostProcessors/kz_preprocess_audio_mel.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

namespace {

constexpr float kMelLinearStep = 66.666664f;   // 200 / 3 Hz per mel below 1 kHz
constexpr float kMelAt1kHz = 15.000001f;       // 1000 / (200 / 3)
constexpr float kMelLogStep = 0.068751775f;    // ln(6.4) / 27
constexpr float kLog10OfE = 0.4342945f;        // 1 / ln(10)

float slaneyHzToMel(float hz)
{
    return hz < 1000.0f ? hz / kMelLinearStep : kMelAt1kHz + std::log(hz / 1000.0f) / kMelLogStep;
}

float slaneyMelToHz(float mel)
{
    return mel < kMelAt1kHz ? std::fma(mel, kMelLinearStep, 0.0f) : 1000.0f * std::exp((mel - kMelAt1kHz) * kMelLogStep);
}

float slaneyMelSpan(float mel_min, float fmax_hz)
{
    return slaneyHzToMel(fmax_hz) - mel_min;
}

constexpr audio::MelScale kSlaneyScale{&slaneyHzToMel, &slaneyMelToHz, &slaneyMelSpan, true};

bool kLooksLikeMel(uint64_t d)
{
    return d == 80 || d == 128;
}

// The element count of a shape, saturated at the largest uint64_t.
uint64_t elementCountOf(const std::vector<size_t>& shape)
{
    uint64_t count = 1;
    for (const size_t d : shape) {
        if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) {
            return std::numeric_limits<uint64_t>::max();
        }
    }
    return count;
}

}  // namespace

class AudioPreprocess::AudioPreproc_impl::WhisperPipeline : public audio::MelPipelineBase {
public:
    void configure(const ModelParamsReadAccess& params, size_t input_index) override;
    BasicTensor process(const BasicTensor& input, const std::vector<float>& samples) override;

private:
    void computePowerSpectrogramBatch(const std::vector<float>& samples);
    template <typename T>
    void finalizeDynrangeNormWriteImpl(const float* values, T* out, float max);
    void statisticsTrace(const std::vector<float>& collected) const;

    bool m_layout_nhwc = false;
    std::vector<size_t> m_model_shape;
    std::vector<float> m_padded;
    std::vector<float> m_mel_output;  // T x M log10 values, (f, m) at f * M + m
};

void AudioPreprocess::AudioPreproc_impl::WhisperPipeline::configure(const ModelParamsReadAccess& params,
                                                                    size_t input_index)
{
    configureCommon(params, input_index);
    const uint64_t input_n = static_cast<uint64_t>(static_cast<int64_t>(params.InputN_get(input_index)));
    const uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(params.InputH_get(input_index)));
    const uint64_t w = static_cast<uint64_t>(static_cast<int64_t>(params.InputW_get(input_index)));
    const uint64_t c = static_cast<uint64_t>(static_cast<int64_t>(params.InputC_get(input_index)));
    KZ_ASSERT_EQ(input_n, 1u) << "Whisper pre-processing currently requires N == 1. Provided N: " << input_n;

    const std::string layout = params.InputTensorLayout_get(input_index);
    if (layout != "NHWC" && layout != "NCHW") {
        KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED,
                     "Unsupported InputTensorLayout for Whisper: '" + layout + "'. Must be 'NHWC' or 'NCHW'.");
    }
    m_layout_nhwc = layout == "NHWC";

    // Dimensions of 1 (and the 0 of an absent one) carry neither time nor mel bands.
    std::vector<uint64_t> non_unit_dims;
    for (const uint64_t d : {c, h, w}) {
        if (static_cast<int64_t>(d) > 1) {
            non_unit_dims.push_back(d);
        }
    }
    KZ_ASSERT_EQ(non_unit_dims.size(), 2u)
        << "Whisper pre-processing requires exactly two non-unit dimensions (for Time and Mel). Shape provided was "
        << input_n << "x" << c << "x" << h << "x" << w;
    if (kLooksLikeMel(non_unit_dims[0])) {
        m_mel_bands = non_unit_dims[0];
        m_frames_required = non_unit_dims[1];
    } else {
        KZ_ASSERT(kLooksLikeMel(non_unit_dims[1]))
            << "Could not deduce Mel dimension. Neither of the two non-unit dimensions (" << non_unit_dims[0] << ", "
            << non_unit_dims[1] << ") is a probable Mel bin count.";
        m_mel_bands = non_unit_dims[1];
        m_frames_required = non_unit_dims[0];
    }

    // Every output takes the model's shape; one with fewer elements than
    // T x M values would be overrun by the writer.
    m_model_shape = params.modelShapeGet(input_index, 0);
    const uint64_t elements = elementCountOf(m_model_shape);
    const uint64_t values = m_frames_required * m_mel_bands;  // both below 2^31
    if (elements < values) {
        KZ_ERROR_ADD(ERROR, ERR_EXECUTION_FAILED,
                     "Whisper pre-processing: the model input shape has " + std::to_string(elements) +
                         " elements, fewer than T x M = " + std::to_string(values));
    }

    configureMelRange(params, input_index, 0.0f, 8000.0f);
    // The frame size is 400 whenever this pipeline is chosen: even, as the FFT needs.
    m_fft = std::make_unique<audio::RealFft>(m_frame_size);
    windowMake(m_frame_size + 1);
    buildMelMatrix(kSlaneyScale);
    // Every value lies between those of the floor, 1e-10, and of the loudest
    // mel sum finite samples can give, each plus 4 and over 4.
    const float floor_value = std::log(1e-10f) * kLog10OfE;
    const float loudest = static_cast<float>(std::log10(std::max(melSumBound(true), 1e-10)));
    quantisedValuesCheck(params, input_index,
                         {(floor_value + 4.0f) * 0.25f, (std::max(floor_value, loudest) + 4.0f) * 0.25f},
                         "spectrogram values");
    // The buffers grow at the first frame, after its length checks, so that a
    // document's dimensions alone allocate nothing large.
}

BasicTensor AudioPreprocess::AudioPreproc_impl::WhisperPipeline::process(const BasicTensor& input,
                                                                         const std::vector<float>& samples)
{
    computePowerSpectrogramBatch(samples);
    const uint64_t T = m_frames_required;
    const uint64_t M = m_mel_bands;
    float max = -std::numeric_limits<float>::infinity();
    {
        KZ_TRACE_SCOPE(AudioPreprocess, KZTrace::lvlDetailed, "AudioPreprocess::WhisperMel");
        m_mel_output.resize(T * M);
        for (uint64_t f = 0; f < T; ++f) {
            const int exponent = melExponent(f);
            for (uint64_t m = 0; m < M; ++m) {
                const float s = melOf(f, m);
                // A frame too loud for a float holds its sums scaled down: its logarithm is taken in double.
                const float v = exponent == 0 ? std::log(s >= 1e-10f ? s : 1e-10f) * kLog10OfE
                                              : static_cast<float>(std::log10(
                                                    std::max(std::ldexp(static_cast<double>(s), exponent), 1e-10)));
                m_mel_output[f * M + m] = v;
                max = v > max ? v : max;
            }
        }
    }
    BasicTensor output = outputMake(input, m_model_shape);
    if (m_quant_enabled) {
        finalizeDynrangeNormWriteImpl(m_mel_output.data(), output.data<uint8_t>(), max);
    } else {
        finalizeDynrangeNormWriteImpl(m_mel_output.data(), output.data<float>(), max);
    }
    return output;
}

void AudioPreprocess::AudioPreproc_impl::WhisperPipeline::computePowerSpectrogramBatch(
    const std::vector<float>& samples)
{
    KZ_TRACE_SCOPE(AudioPreprocess, KZTrace::lvlDetailed, "AudioPreprocess::ComputeSpectrogramPocketFFT");
    const size_t N = samples.size();
    const size_t pad = static_cast<size_t>(m_frame_size) / 2;
    KZ_AUDIO_ASSERT2(CompareHelperGE, N, pad + 1u, "N", "pad + 1u")
        << "Waveform too short for reflect padding. Waveform length: " << N << ", Required (pad + 1): " << pad + 1;
    // Mirror images of the ends without repeating the end samples.
    m_padded.clear();
    m_padded.reserve(N + 2 * pad);
    for (size_t j = pad; j >= 1; --j) {
        m_padded.push_back(samples[j]);
    }
    m_padded.insert(m_padded.end(), samples.begin(), samples.end());
    for (size_t j = 2; j <= pad + 1; ++j) {
        m_padded.push_back(samples[N - j]);
    }
    checkHop();
    transformFrames(m_padded.data(), m_padded.size(), m_frames_required, true);
}

template <typename T>
void AudioPreprocess::AudioPreproc_impl::WhisperPipeline::finalizeDynrangeNormWriteImpl(const float* values, T* out,
                                                                                        float max)
{
    KZ_TRACE_SCOPE(AudioPreprocess, KZTrace::lvlDetailed, "AudioPreprocess::WhisperFinalize");
    const bool collect = __kz_trace_AudioPreprocess.load(std::memory_order_relaxed) == static_cast<uint32_t>(KZTrace::lvlFull);
    std::vector<float> collected;
    const float floor = max - 8.0f;
    const uint64_t T_count = m_frames_required;
    const uint64_t M = m_mel_bands;
    for (uint64_t i = 0; i < T_count * M; ++i) {
        // NHWC keeps the time-major order of the values; NCHW writes mel-major.
        const uint64_t f = m_layout_nhwc ? i / M : i % T_count;
        const uint64_t m = m_layout_nhwc ? i % M : i / T_count;
        const float v = values[f * M + m];
        const float u = ((v > floor ? v : floor) + 4.0f) * 0.25f;
        if constexpr (std::is_same_v<T, uint8_t>) {
            out[i] = quantize(u);
        } else {
            out[i] = u;
        }
        if (collect) {
            collected.push_back(u);
        }
    }
    if (collect) {
        statisticsTrace(collected);
    }
}

void AudioPreprocess::AudioPreproc_impl::WhisperPipeline::statisticsTrace(const std::vector<float>& collected) const
{
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    float sum = 0.0f;
    for (const float u : collected) {
        min = u < min ? u : min;
        max = u > max ? u : max;
        sum += u;
    }
    const double mean = collected.empty() ? 0.0 : static_cast<double>(sum) / static_cast<double>(collected.size());
    const auto level = KZTrace::lvlFull;
    KZ_TRACE_POINT_PRINTF(AudioPreprocess, level, "AudioPreprocess::MelSpecStats", "  Shape: (%zu, %zu)",
                          static_cast<size_t>(m_mel_bands), static_cast<size_t>(m_frames_required));
    KZ_TRACE_POINT_PRINTF(AudioPreprocess, level, "AudioPreprocess::MelSpecStats", "  DType: %s",
                          m_quant_enabled ? "uint8 (quantized)" : "float32");
    KZ_TRACE_POINT_PRINTF(AudioPreprocess, level, "AudioPreprocess::MelSpecStats", "  Min:   %.8f",
                          static_cast<double>(min));
    KZ_TRACE_POINT_PRINTF(AudioPreprocess, level, "AudioPreprocess::MelSpecStats", "  Max:   %.8f",
                          static_cast<double>(max));
    KZ_TRACE_POINT_PRINTF(AudioPreprocess, level, "AudioPreprocess::MelSpecStats", "  Mean:  %.8f", mean);
    KZ_TRACE_POINT_PRINTF(AudioPreprocess, level, "AudioPreprocess::MelSpecStats", "  Sum:   %.8f",
                          static_cast<double>(sum));
}

std::unique_ptr<AudioPreprocess::AudioPreproc_impl::IPipeline> whisperPipelineMake()
{
    return std::make_unique<AudioPreprocess::AudioPreproc_impl::WhisperPipeline>();
}

}  // namespace KZ
