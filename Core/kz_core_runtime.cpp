#include "Core/kz_core_runtime.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "Core/kz_core_system.h"
#include "Core/kz_data_stream_memory.h"
#include "Core/kz_module_registrations.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Core/kz_server_zoo.h"
#include "Core/kz_server_zoo_cloud.h"
#include "Core/kz_task_runner.h"
#include "Core/kz_trace_manage.h"
#include "Utilities/kz_deadline.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

// The runtime whose user callback the calling thread is running, if any.
thread_local const CoreRuntimeAsync* t_delivering = nullptr;

// Marks the calling thread as inside a runtime's user callback while it lives.
class DeliveryMark {
public:
    explicit DeliveryMark(const CoreRuntimeAsync* runtime) : m_previous(t_delivering) { t_delivering = runtime; }
    ~DeliveryMark() { t_delivering = m_previous; }
    DeliveryMark(const DeliveryMark&) = delete;
    DeliveryMark& operator=(const DeliveryMark&) = delete;

private:
    const CoreRuntimeAsync* const m_previous;
};

// The error text of a result ("" for a good one); a "success" or "msg" of the
// wrong kind is no error result.
std::string resultErrorText(const json& result)
{
    try {
        return JsonHelper::errorCheck(result, "", false);
    } catch (const std::exception&) {
        return std::string();
    }
}

// Calls attempt(slice) (true: done) until it is done or the deadline has
// passed; with a check, in slices of at most kWaitSliceMs with a check
// between them. True when done.
template <typename Attempt>
bool slicedWait(const Deadline& deadline, const CoreRuntimeAsync::wait_check_t& check, Attempt&& attempt)
{
    if (!check) {
        return attempt(deadline);
    }
    for (;;) {
        const double left = deadline.remainingMs();  // -1 without limit
        const bool last = left >= 0 && left <= CoreRuntimeAsync::kWaitSliceMs;
        if (attempt(last ? deadline : Deadline::after(CoreRuntimeAsync::kWaitSliceMs))) {
            return true;
        }
        if (last) {
            return false;
        }
        check();
    }
}

}  // namespace

CoreRuntimeAsync::CoreRuntimeAsync(const std::string& model_params_json, callback_t callback,
                                   size_t frame_queue_depth, double inference_timeout_ms, bool update_if_newer,
                                   receiver_gone_t receiver_gone)
    : CoreRuntimeAsync(model_params_json, std::move(callback), frame_queue_depth, inference_timeout_ms,
                       update_if_newer, ProcessorMaker(), std::move(receiver_gone))
{
}

CoreRuntimeAsync::CoreRuntimeAsync(const std::string& model_params_json, callback_t callback,
                                   size_t frame_queue_depth, double inference_timeout_ms, bool update_if_newer,
                                   const ProcessorMaker& processor_maker, receiver_gone_t receiver_gone)
    : m_timeout_ms(inference_timeout_ms),
      m_callback(callback),
      m_sink(std::make_shared<ResultSink>()),
      m_frame_info(frame_queue_depth, false),
      m_frame_slots(frame_queue_depth),
      m_core(CoreSystem::instance())
{
    KZ_TRACE_SCOPE(CoreRuntime, KZTrace::lvlBasic, "CoreRuntime::constructor");
    if (std::isnan(inference_timeout_ms)) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Inference timeout is not a number (NaN milliseconds)");
    }

    m_sink->runtime = this;
    m_stream = std::make_shared<CoreDataStreamMemory>([sink = m_sink](json&& result, int frame) {
        CoreRuntimeAsync* runtime = nullptr;
        {
            const std::lock_guard<std::mutex> guard(sink->mutex);
            runtime = sink->runtime;
            if (runtime == nullptr) {
                return;
            }
            ++sink->deliveries;
        }
        struct DeliveryEnd {
            ResultSink& sink;
            ~DeliveryEnd()
            {
                const std::lock_guard<std::mutex> guard(sink.mutex);
                if (--sink.deliveries == 0) {
                    sink.idle.notify_all();
                }
            }
        } const delivery_end{*sink};
        runtime->result_callback(std::move(result), frame);
    }, std::move(receiver_gone));

    m_params = std::make_shared<ModelParams<ModelParamsWriteAccess>>(
        JsonHelper::parse(model_params_json, __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__));

    if (m_params->CloudModelName_exist(0)) {
        const std::string cloud_name = m_params->CloudModelName_get(0);
        if (ModelZooBase::modelTypeDeduce(cloud_name) == 1) {
            // The fetched document points into the cached copy, which stays
            // locked for as long as the runtime keeps the document.
            m_params = m_core->zooKeeper()->cloudZooGet()->modelInfoGet(cloud_name, *m_params, true, update_if_newer);
        }
    }

    m_params->paramSet("DEVICE", "DeviceTimeout_ms", m_timeout_ms, 0);
    setCallback(std::move(callback));

    m_processor = processor_maker ? processor_maker(m_stream, *m_params)
                                  : m_core->taskRunner()->processorCreate(m_stream, *m_params);
    m_processor->start();
}

CoreRuntimeAsync::~CoreRuntimeAsync()
{
    {
        KZ_TRACE_SCOPE_PRINTF(CoreRuntime, KZTrace::lvlBasic, "CoreRuntime::destructor", "outstanding=%d",
                              outstandingCount());
        m_stop = true;
        try {
            m_processor->finish();
        } catch (...) {
            // A destructor cannot report it; the results that did arrive were delivered.
        }
        // A late result must not wait for frame information that will never come.
        m_frame_info.close();
        m_frame_slots.close();
        {
            std::unique_lock<std::mutex> lock(m_sink->mutex);
            m_sink->runtime = nullptr;
            if (!deliveringHere()) {
                m_sink->idle.wait(lock, [this] { return m_sink->deliveries == 0; });
            }
        }
        m_params.reset();
    }
}

bool CoreRuntimeAsync::predict(BasicTensorVector& data, const std::string& frame_info, const wait_check_t& check)
{
    KZ_TRACE_SCOPE(CoreRuntime, KZTrace::lvlDetailed, "CoreRuntime::predict");
    if (!m_callback) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Cannot do asynchronous inference: result callback is not set");
    }
    if (m_stop) {
        return false;
    }

    // Space in the frame queue is reserved first, waiting (in arrival order)
    // without the submission lock: a submitter waiting for space must not
    // keep others, or a callback that submits, from the lock. Inside this
    // runtime's own callback no result can free space before it returns, so
    // there a full queue is reported at once.
    if (!spaceReserve(deliveringHere() ? 0.0 : m_timeout_ms, check)) {
        if (m_stop) {
            return false;  // closed by an error result
        }
        queueTimeoutRaise();
    }

    // The frame information is queued and the frame numbered in one critical
    // section: results come back in frame-number order and take the queued
    // texts in queue order, so both orders must be the same even when several
    // threads submit at once. The reserved space makes the push never wait.
    const std::lock_guard<SpinningMutex> guard(m_mutex);
    if (m_stop || !m_frame_info.emplace_back(0, nullptr, frame_info)) {
        frameSlotRelease();
        return false;
    }
    m_outstanding.add();
    // The number is taken only once the processor accepted the frame: the
    // results are put in order by number, so a number never handed off would
    // hold back every later result.
    const int32_t frame = m_frame_counter.load();
    try {
        m_processor->forward(std::move(data), frame);
    } catch (...) {
        handOffUndo();
        throw;
    }
    m_frame_counter.store(frame + 1);
    return true;
}

void CoreRuntimeAsync::handOffUndo()
{
    // Under the submission lock the newest information is this frame's; it
    // can only be gone when the processor delivered the frame's result before
    // it raised, which took the information, the place and the count already.
    std::string unused;
    if (m_frame_info.pop_back(unused)) {
        m_outstanding.done();
        frameSlotRelease();
    } else {
        m_frame_counter.store(m_frame_counter.load() + 1);
    }
}

void CoreRuntimeAsync::result_callback(json&& result, int frame)
{
    KZ_TRACE_SCOPE_PRINTF(CoreRuntime, KZTrace::lvlDetailed, "CoreRuntime::result_callback", "frame = %d", frame);

    std::string frame_info;
    // Nothing is taken once the queue is closed and empty (the runtime stopped).
    if (m_frame_info.pop_front(frame_info, -1)) {
        frameSlotRelease();
    }

    // Read before the callback, which may move the result out.
    const std::string error = resultErrorText(result);

    if (m_callback) {
        const DeliveryMark mark(this);
        try {
            m_callback(std::move(result), frame_info);
        } catch (...) {
            // The user's callback errors are not the runtime's to report.
        }
    }

    if (!error.empty()) {
        // Stop and close before taking the submission lock, so that no frame
        // can be queued, hence forwarded, any more and submitters waiting for
        // space give up; taking the lock then waits for a forward under way.
        m_stop = true;
        m_frame_info.close();
        m_frame_slots.close();
        const std::lock_guard<SpinningMutex> guard(m_mutex);
        m_outstanding.done();
        KZ_TRACE_POINT(CoreRuntime, KZTrace::lvlDetailed, "CoreRuntime::result_callback::error");
    } else {
        m_outstanding.done();
    }
}

void CoreRuntimeAsync::wait(const wait_check_t& check)
{
    KZ_TRACE_SCOPE(CoreRuntime, KZTrace::lvlDetailed, "CoreRuntime::wait");
    if (deliveringHere()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     "Cannot wait for inference completion inside the result callback: the frame being delivered "
                     "and every later one complete only after the callback returns");
    }
    const uint32_t outstanding = m_outstanding.count();
    if (outstanding == 0) {
        return;
    }
    // Computed once from the count now; infinite or huge limits wait without limit.
    const auto allDone = [this](const Deadline& until) { return m_outstanding.waitAllDone(until); };
    if (!slicedWait(Deadline::after(2.0 * outstanding * m_timeout_ms), check, allDone)) {
        KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, "Timeout waiting for inference completion");
    }
}

void CoreRuntimeAsync::setCallback(callback_t callback)
{
    m_callback = std::move(callback);
}

int32_t CoreRuntimeAsync::outstandingCount() const
{
    return static_cast<int32_t>(m_outstanding.count());
}

json CoreRuntimeAsync::traceManage(const json& request)
{
    return traceManageRequest(request);
}

bool CoreRuntimeAsync::deliveringHere() const
{
    return t_delivering == this;
}

bool CoreRuntimeAsync::spaceReserve(double timeout_ms, const wait_check_t& check)
{
    if (!check) {
        return m_frame_slots.reserve(timeout_ms);
    }
    bool reserved = false;
    slicedWait(Deadline::after(timeout_ms), check, [&](const Deadline& until) {
        reserved = m_frame_slots.reserve(until.remainingMs());
        return reserved || m_stop;
    });
    return reserved;
}

void CoreRuntimeAsync::frameSlotRelease()
{
    m_frame_slots.release();
}

void CoreRuntimeAsync::queueTimeoutRaise()
{
    KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, "Timeout waiting for space in inference queue");
}

}  // namespace KZ
