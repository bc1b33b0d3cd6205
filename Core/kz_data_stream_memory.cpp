#include "Core/kz_data_stream_memory.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace KZ {

namespace {

// A default-constructed tensor marks the end of the queued input.
bool isEndMarker(const BasicTensor& tensor)
{
    const BasicTensor::quant_params_t default_quant;
    return tensor.m_id == -1 && tensor.m_name.empty() && tensor.m_shape.empty() && tensor.m_data == nullptr &&
           tensor.m_type == nullptr && tensor.m_quant_params.m_axis == default_quant.m_axis &&
           tensor.m_quant_params.m_scales.size() == 1 &&
           tensor.m_quant_params.m_scales[0].m_scale == default_quant.m_scales[0].m_scale &&
           tensor.m_quant_params.m_scales[0].m_zero == default_quant.m_scales[0].m_zero;
}

}  // namespace

CoreDataStreamMemory::CoreDataStreamMemory(result_callback_t result_callback, receiver_gone_t receiver_gone)
    : m_result_callback(std::move(result_callback)), m_receiver_gone(std::move(receiver_gone))
{
}

bool CoreDataStreamMemory::receiverGone() const
{
    return m_receiver_gone && m_receiver_gone();
}

bool CoreDataStreamMemory::frameRead(BasicTensorVector& frame, int* frame_number)
{
    frameSizeCheck(frame);
    if (frame_number != nullptr) {
        *frame_number = m_frame_counter;
    }
    ++m_frame_counter;
    for (BasicTensor& tensor : frame) {
        if (!m_input_queue.pop_front(tensor, -1)) {
            return false;
        }
        if (isEndMarker(tensor)) {
            return false;
        }
    }
    return true;
}

void CoreDataStreamMemory::resultWrite(json&& result, int frame_number)
{
    m_result_callback(std::move(result), frame_number);
}

}  // namespace KZ
