#include "Core/kz_pipeline_processor_dummy.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <utility>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Core/kz_data_stream.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Core/kz_resource_allocator.h"
#include "Utilities/kz_decoded_cost.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_micro_thread_pool.h"
#include "Utilities/kz_trace.h"


namespace KZ {

namespace {

// A tensor's bytes, where they are.
std::string_view tensorText(const BasicTensor& tensor)
{
    const size_t size = tensor.m_data == nullptr ? 0 : tensor.m_linear_size * tensor.m_elem_size;
    return std::string_view(static_cast<const char*>(tensor.m_data), size);
}

// A tensor's bytes read as JSON text, its long strings taken from them at
// their size (what the reading holds besides is its working memory).
json tensorJsonParse(const BasicTensor& tensor)
{
    const std::string_view text = tensorText(tensor);
    return JsonHelper::parseLean(text.data(), text.size(), __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__);
}

// The bytes of the frame's inputs.
uint64_t inputBytes(const BasicTensorVector& frame)
{
    uint64_t bytes = 0;
    for (const BasicTensor& tensor : frame) {
        bytes += tensorText(tensor).size();
    }
    return bytes;
}

// The array that holds the documents of a frame of other than one input:
// its object and a buffer grown by doubling, at most two slots a document.
constexpr uint64_t kInputsArrayBytes = 64;
constexpr uint64_t kInputSlotBytes = 2 * sizeof(json);

// What reading each input of the frame as JSON text builds: the documents
// and, for other than one input, the array that holds them.
CoreDataStreamIf::FrameBuild inputsReadBuild(const BasicTensorVector& frame)
{
    CoreDataStreamIf::FrameBuild build;
    build.input_bytes = inputBytes(frame);
    // The inputs are read one after another: the working memory of one at a time.
    build.working = [&frame] {
        uint64_t working = 0;
        for (const BasicTensor& tensor : frame) {
            const std::string_view text = tensorText(tensor);
            working = std::max(working, JsonHelper::parseWorkingMost(text.data(), text.size()));
        }
        return working;
    };
    build.weigh = [&frame](uint64_t bound) {
        uint64_t cost = frame.size() == 1 ? 0 : kInputsArrayBytes + kInputSlotBytes * frame.size();
        for (const BasicTensor& tensor : frame) {
            if (cost > bound) {
                break;
            }
            cost += decodedCost(tensorText(tensor), DocumentEncoding::Json, bound - cost);
        }
        return cost;
    };
    return build;
}

// The same for one input of a frame, told from its text (which it holds
// only for the call): its document, its slot and, with the first input, the
// array's object (as if the frame had other inputs: a few bytes more for a
// frame of one). Added up over a frame's inputs, at least what
// inputsReadBuild tells of the frame.
CoreDataStreamIf::FrameBuild inputReadBuild(size_t input, std::string_view text)
{
    CoreDataStreamIf::FrameBuild build;
    build.input_bytes = text.size();
    build.working = [text] { return JsonHelper::parseWorkingMost(text.data(), text.size()); };
    const uint64_t holder = (input == 0 ? kInputsArrayBytes : 0) + kInputSlotBytes;
    build.weigh = [text, holder](uint64_t bound) {
        return holder > bound ? holder : holder + decodedCost(text, DocumentEncoding::Json, bound - holder);
    };
    return build;
}

// How long a simulated inference sleeps before it looks again whether
// anybody still takes its result.
constexpr std::chrono::milliseconds simulation_slice(50);
constexpr std::chrono::milliseconds longest_simulation(1000000000000);

const CorePipelineProcessorPerDevice::TraceNames trace_names{
    &__kz_trace_CorePipelineProcessorDummy, "CorePipelineProcessorDummy::start",
    "CorePipelineProcessorDummy::forward", "CorePipelineProcessorDummy::finish",
    "CorePipelineProcessorDummy::frameProcess"};

// The whole milliseconds a frame's simulated inference sleeps: none below one
// millisecond (or for a value that is not a number). A value beyond the
// longest delay the millisecond clock holds is refused: converting it would be
// undefined, and in practice gave no delay at all.
std::chrono::milliseconds simulatedDelay(double simulate_ms)
{
    using Delay = std::chrono::milliseconds;
    if (!(simulate_ms >= 1.0)) {
        return Delay::zero();
    }
    // 2^63, exact as a double: the first value the clock's count cannot hold.
    constexpr double beyond_clock_ms = 9223372036854775808.0;
    if (simulate_ms >= beyond_clock_ms) {
        std::ostringstream message;
        message << "Parameter 'SimulateTime_ms' of " << simulate_ms
                << " ms is beyond the longest delay the clock can represent (" << Delay::max().count() << " ms)";
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, message.str());
    }
    return Delay(static_cast<Delay::rep>(simulate_ms));
}

}  // namespace

CorePipelineProcessorDummy::CorePipelineProcessorDummy(CorePipelineProcessorCollaborators collaborators)
    : CorePipelineProcessorPerDevice(trace_names, std::move(collaborators))
{
}

CoreDataStreamIf::InputBuildWeigher CorePipelineProcessorDummy::inputBuildWeigher() const
{
    if (m_model_params.SimulateAbort_get(0)) {
        return [](size_t /*input*/, std::string_view text) {
            CoreDataStreamIf::FrameBuild nothing;
            nothing.input_bytes = text.size();
            return nothing;
        };
    }
    if (m_model_params.SimulateParams_get(0)) {
        // The result is the model's document: its weight is known now.
        const uint64_t document = heldCost(m_model_params.documentGet());
        return [document](size_t input, std::string_view text) {
            CoreDataStreamIf::FrameBuild copy;
            copy.input_bytes = text.size();
            if (input == 0) {
                copy.weigh = [document](uint64_t /*bound*/) { return document; };
            }
            return copy;
        };
    }
    return inputReadBuild;
}

void CorePipelineProcessorDummy::frameRun(BasicTensorVector&& frame, int frame_number, uint64_t /*device_bit*/)
{
    if (!m_model_params.SimulateAbort_get(0)) {
        BasicTensorVector inputs = std::move(frame);
        json result = frameResultMake(inputs, frame_number);
        // The inputs' memory goes back before the result is encoded: a frame
        // holds its inputs and its result one after the other, not together.
        inputs.clear();
        m_data_stream->resultWrite(std::move(result), frame_number);
    }
}

json CorePipelineProcessorDummy::frameResultMake(BasicTensorVector& frame, int frame_number)
{
    if (m_model_params.SimulatePreprocessor_get(0)) {
        // The output is discarded and the pre-processor is not given back.
        preprocessorGet()->forward(std::move(frame));
    }

    json timing = json::object();
    timing[CoreProcessorHelper::TAG_INFERENCE_DURATION] = inferenceSimulate();

    const int simulate_fail = m_model_params.SimulateFail_get(0);
    if (simulate_fail == 1) {
        KZ_ERROR_ADD(ERROR, ERR_SIMULATED, "Simulated error");
    } else if (simulate_fail == 2) {
        KZ_ERROR_ADD(CRITICAL, ERR_SIMULATED, "Simulated critical error");
    } else if (simulate_fail != 0 && simulate_fail == frame_number) {
        KZ_ERROR_ADD(CRITICAL, ERR_SIMULATED, "Simulated critical error " + std::to_string(simulate_fail));
    }

    // What the result is made of besides the frame's inputs is charged to
    // whoever sent the frame before it is built.
    json result = json::array();
    if (m_model_params.SimulateParams_get(0)) {
        CoreDataStreamIf::FrameBuild copy;
        copy.input_bytes = inputBytes(frame);
        copy.weigh = [this](uint64_t /*bound*/) { return heldCost(m_model_params.documentGet()); };
        m_data_stream->frameBuildCharge(frame_number, copy);
        result = m_model_params.documentGet();
    } else {
        m_data_stream->frameBuildCharge(frame_number, inputsReadBuild(frame));
        if (frame.size() == 1) {
            result = tensorJsonParse(frame.front());
        } else {
            for (const BasicTensor& tensor : frame) {
                result.push_back(tensorJsonParse(tensor));
            }
        }
    }

    if (m_model_params.MeasureTime_get(0)) {
        CoreProcessorHelper::timingDataEmbed(timing, result);
    }
    return result;
}

double CorePipelineProcessorDummy::inferenceSimulate()
{
    // Every frame locks all devices of the job, so simulated inferences of
    // jobs that share a DUMMY device run one at a time, across processes too.
    // This thread takes and releases them, so it holds them itself.
    const std::chrono::milliseconds delay = simulatedDelay(m_model_params.SimulateTime_ms_get(0));
    constexpr auto holding = CoreResourceAllocator::DeviceHolding::CallingThread;
    CoreResourceAllocator& allocator = this->allocator();
    const DeviceTypeIndex type = allocator.deviceTypeFromName("", "DUMMY");
    if (!allocator.deviceLock(type, m_device_mask, -1, holding)) {
        KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, "Fail to lock the DUMMY devices " + std::to_string(m_device_mask));
    }
    const auto begin = std::chrono::steady_clock::now();
    bool cut_short = false;
    if (delay.count() > 0) {
        KZ_TRACE_SCOPE(CorePipelineProcessorDummy, KZTrace::lvlFull, "CorePipelineProcessorDummy::run::sleep");
        // Sleeps in slices and ends early once nobody takes the result (the
        // client went, or the server stops): a long simulation must not hold
        // the devices, a worker and the end of the job for a result that is
        // dropped. A short one sleeps once and looks at nothing. Beyond about
        // 31 years the end would not fit the steady clock's count.
        const auto end = begin + std::min(delay, longest_simulation);
        for (auto now = begin; now < end && !cut_short;) {
            // Resumes for the remaining time when a signal interrupts the sleep.
            std::this_thread::sleep_until(std::min(end, now + simulation_slice));
            now = std::chrono::steady_clock::now();
            cut_short = now < end && receiverGone();
        }
    }
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    allocator.deviceUnlock(type, m_device_mask, holding);
    if (cut_short) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Simulated inference cut short: nobody takes its result");
    }
    return elapsed_ms;
}

}  // namespace KZ
