#include "Core/kz_pipeline_processor_base.h"

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Core/kz_data_stream.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_micro_thread_pool.h"

namespace KZ {

CorePipelineProcessorIf::CorePipelineProcessorIf() : m_model_params("{}") {}

CorePipelineProcessorIf::~CorePipelineProcessorIf() = default;

std::shared_ptr<Preprocess> CorePipelineProcessorIf::preprocessorGet()
{
    std::shared_ptr<Preprocess> preprocessor;
    if (m_preprocessors.pop_front(preprocessor, 0)) {
        return preprocessor;
    }
    // Built outside the pool's lock: frames that find the pool empty at the
    // same time each build their own.
    preprocessor = CoreProcessorHelper::preprocessorCreateAndConfigure(m_model_params);
    if (!preprocessor) {
        KZ_ERROR_ADD(ERROR, ERR_NOT_INITIALIZED, "Fail to create pre-processor");
    }
    return preprocessor;
}

void CorePipelineProcessorIf::preprocessorReturn(std::shared_ptr<Preprocess> preprocessor)
{
    m_preprocessors.emplace_back(-1, nullptr, std::move(preprocessor));
}

std::shared_ptr<Postprocess> CorePipelineProcessorIf::postprocessorGet()
{
    std::shared_ptr<Postprocess> postprocessor;
    if (m_postprocessors.pop_front(postprocessor, 0)) {
        return postprocessor;
    }
    postprocessor = CoreProcessorHelper::postprocessorCreateAndConfigure(m_model_params);
    if (!postprocessor) {
        KZ_ERROR_ADD(ERROR, ERR_NOT_INITIALIZED, "Fail to create post-processor");
    }
    return postprocessor;
}

void CorePipelineProcessorIf::postprocessorReturn(std::shared_ptr<Postprocess> postprocessor)
{
    m_postprocessors.emplace_back(-1, nullptr, std::move(postprocessor));
}

int32_t CorePipelineProcessorIf::frameSizeGet(const BasicTensorVector& frame)
{
    int32_t total = 0;
    for (const BasicTensor& tensor : frame) {
        total += static_cast<int32_t>(tensor.m_linear_size * tensor.m_elem_size);
    }
    return total;
}

void CorePipelineProcessorIf::errorResultWrite(const std::string& message, int frame_number) noexcept
{
    try {
        m_data_stream->resultWrite(CoreProcessorHelper::errorCreate(message, &m_model_params), frame_number);
    } catch (...) {
    }
}

}  // namespace KZ
