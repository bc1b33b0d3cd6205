#pragma once
// "Audio" inputs: one raw waveform per frame becomes a log-mel spectrogram
// tensor, through the classic or the Whisper-style pipeline.

#include <cstddef>
#include <memory>

#include "Core/PrePostProcessors/kz_preprocess_base.h"

namespace KZ {

class AudioPreprocess : public PreprocessBase {
public:
    AudioPreprocess();
    ~AudioPreprocess() override;
    AudioPreprocess(const AudioPreprocess&) = delete;
    AudioPreprocess& operator=(const AudioPreprocess&) = delete;

    // Exactly one tensor: the model input built from the frame's waveform.
    BasicTensorVector forward(BasicTensor&& input) override;
    // May be called again: the new call replaces the pipeline.
    void configure(const ModelParamsReadAccess& params, size_t input_index) override;

    class AudioPreproc_impl;

private:
    std::unique_ptr<AudioPreproc_impl> m_impl;
};

}  // namespace KZ
