#pragma once
// The implementation object of the audio pre-processor and the interface of
// its spectrogram pipelines (internal to the audio pre-processor).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Core/PrePostProcessors/kz_preprocess_audio.h"
#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DECLARE(AudioPreprocess);

namespace KZ {

class AudioPreprocess::AudioPreproc_impl {
public:
    // One spectrogram pipeline: configured once, then reused for every frame.
    class IPipeline {
    public:
        virtual ~IPipeline() = default;
        virtual void configure(const ModelParamsReadAccess& params, size_t input_index) = 0;
        // Reads only the id and name of `input`; `samples` is the converted waveform.
        virtual BasicTensor process(const BasicTensor& input, const std::vector<float>& samples) = 0;
    };
    class ClassicPipeline;
    class WhisperPipeline;

    void configure(const ModelParamsReadAccess& params, size_t input_index);
    BasicTensorVector forward(BasicTensor&& input);

private:
    KZType m_input_raw_data_type = KZ_UNDEFINED;
    int32_t m_waveform_size = 0;
    std::vector<float> m_samples;
    std::unique_ptr<IPipeline> m_pipeline;
};

namespace audio {
// The waveform conversion: the samples of `type` that fill the tensor's bytes
// (byte size / sample size of them) as floats into `out`, which already holds
// that many elements. Unsupported types and a null data pointer raise.
void inputDataScale(KZType type, const BasicTensor& input, std::vector<float>& out);
}  // namespace audio

// Factories of the two pipelines, each in its own file.
std::unique_ptr<AudioPreprocess::AudioPreproc_impl::IPipeline> classicPipelineMake();
std::unique_ptr<AudioPreprocess::AudioPreproc_impl::IPipeline> whisperPipelineMake();

}  // namespace KZ
