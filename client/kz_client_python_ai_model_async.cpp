#include "client/kz_client_python_ai_model_async.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "Core/kz_core_python_json.h"
#include "Core/kz_core_python_interruptible.h"
#include "Core/kz_core_python_shutdown_gate.h"
#include "Core/kz_core_python_signals.h"
#include "client/kz_client_functions.h"
#include "client/kz_client_trace.h"
#include "client/kz_client_python_inherited.h"
#include "client/kz_client_python_inputs.h"

namespace py = pybind11;

namespace KZPython {

namespace {

const char* const no_session = "No active model session";

// Results that could no longer reach Python: told by leaving too, which
// ignores the session's other errors.
class UndeliveredResults : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

AIModelAsyncWrapper::AIModelAsyncWrapper(std::string server, std::string model_name, const ModelParamsObject& params,
                                         int32_t frame_queue_depth, uint64_t connection_timeout_ms,
                                         uint64_t inference_timeout_ms)
    : m_server(std::move(server)),
      m_model_name(std::move(model_name)),
      m_params(params),
      m_frame_queue_depth(frame_queue_depth),
      m_connection_timeout_ms(connection_timeout_ms),
      m_inference_timeout_ms(inference_timeout_ms),
      m_owner(std::make_shared<DeliveryOwner>())
{
    KZ_TRACE_SCOPE(AIModel, KZTrace::lvlBasic, "AIModel::AIModelAsync::constructor");
}

AIModelAsyncWrapper::~AIModelAsyncWrapper()
{
    KZ_TRACE_SCOPE(AIModel, KZTrace::lvlBasic, "AIModel::AIModelAsync::destructor");
    try {
        _exit();
    } catch (py::error_already_set& interruption) {
        // Interrupted (Ctrl-C) while it waited for the results due. A
        // destructor cannot raise: the main thread raises the exception as
        // soon as Python runs there again, and the session's end, which waits
        // for those results, goes on a release thread rather than here.
        static_cast<void>(raiseInMainThreadSoon(std::move(interruption)));
        sessionEndOffThread();
    } catch (...) {
        // Leaving ignores the session's errors; its end waits for no result.
    }
    m_session.reset();
    m_session_target.reset();
    m_callback = nullptr;
}

void AIModelAsyncWrapper::sessionEndOffThread()
{
    // Held apart from the work, so that this thread never drops the last share.
    const auto held = std::make_shared<session_t>(std::move(m_session));
    m_session.reset();
    const auto end = [held] { held->reset(); };
    if (*held && !ShutdownGate::releaseOffThread(end)) {
        unlockedRun(end);  // no thread to be had: it ends here after all
    }
}

py::object AIModelAsyncWrapper::labelDictionary() const
{
    const KZ::json labels = interruptibleRun([this] { return KZ::labelDictionary(m_server, m_model_name); });
    return json2pyobject(labels, KZ::json());
}

void AIModelAsyncWrapper::startRun()
{
    KZ_TRACE_SCOPE(AIModel, KZTrace::lvlDetailed, "AIModel::AIModelAsync::startRun");
    const KZ::Client::callback_t callback = m_callback;
    const std::shared_ptr<CallbackTarget> target = m_callback_target;
    inheritedForget();
    if (const session_t session = m_session) {
        unlockedRun([&] { session->setCallback(callback); });
        if (m_session == session) {
            m_session_target = target;
        }
        return;
    }
    session_t made = interruptibleRun([&] {
        auto session = std::make_unique<KZ::AIModelAsync>(m_server, m_model_name, callback, m_params,
                                                          static_cast<uint64_t>(m_frame_queue_depth),
                                                          m_connection_timeout_ms, m_inference_timeout_ms);
        session->setRunObserver(deliveryRunObserver());
        return sessionShare(std::move(session), m_owner);
    });
    if (!m_session) {
        m_session = std::move(made);
        m_session_target = target;
        m_session_process = sessionProcess();
    } else {
        // Another thread started one while the lock was released: it is
        // installed there with the same callback; this one goes.
        made.reset();
    }
}

void AIModelAsyncWrapper::stopRun(bool abort)
{
    KZ_TRACE_SCOPE(AIModel, KZTrace::lvlDetailed, "AIModel::AIModelAsync::stopRun");
    stopRunAs("stop_run", abort);
}

void AIModelAsyncWrapper::stopRunAs(const char* call, bool abort)
{
    inheritedForget();
    session_t session = m_session;
    if (!session) {
        return;
    }
    closedUndeliveredRaise(call, session);
    std::exception_ptr error;
    if (abort) {
        const std::string last_error = session->lastError();
        if (!last_error.empty()) {
            error = std::make_exception_ptr(std::runtime_error(last_error));
        }
    } else {
        if (deliveringFor(m_owner.get())) {
            throw std::runtime_error(
                "stop_run: cannot wait for outstanding results inside this model's own result callback");
        }
        // Ctrl-C ends the wait and leaves the session streaming.
        interruptibleRun([&] {
            try {
                session->waitCompletion();
            } catch (const KZ::WaitInterrupted&) {
                throw;
            } catch (...) {
                error = std::current_exception();
            }
        });
    }
    if (!error) {
        // Results that came while this waited were dropped.
        closedUndeliveredRaise(call, nullptr);
        return;
    }
    if (m_session == session) {
        m_session.reset();
        m_session_target.reset();
    }
    session.reset();
    std::rethrow_exception(error);
}

void AIModelAsyncWrapper::observeOutputStream(PythonResultCallback callback)
{
    KZ_TRACE_SCOPE(AIModel, KZTrace::lvlDetailed, "AIModel::AIModelAsync::observeOutputStream");
    if (callback) {
        // A running session keeps its callback until the next start_run.
        m_callback_target = callbackTargetMake(std::move(callback));
        m_callback = callbackAdapterMake(m_callback_target, m_owner);
        return;
    }
    m_callback = nullptr;
    m_callback_target.reset();
    inheritedForget();
    if (m_session) {
        m_session->setCallback(KZ::Client::callback_t());
        m_session_target.reset();
    }
}

void AIModelAsyncWrapper::closedUndeliveredRaise(const char* call, const session_t& session)
{
    if (!ShutdownGate::closedRefuse()) {
        return;
    }
    uint64_t undelivered = m_owner->dropped.exchange(0);
    if (session) {
        undelivered += static_cast<uint64_t>(std::max(0, session->outstandingResultsCountGet()));
    }
    if (undelivered > 0) {
        throw UndeliveredResults(std::string(call) + ": " + std::to_string(undelivered) +
                                 " results were not delivered: " + ShutdownGate::kClosedText);
    }
}

void AIModelAsyncWrapper::inheritedForget()
{
    inheritedSessionForget(m_session, m_session_process);
    if (!m_session) {
        m_session_target.reset();
    }
}

AIModelAsyncWrapper::session_t AIModelAsyncWrapper::sessionRunning()
{
    inheritedForget();
    if (!m_session) {
        throw std::runtime_error(no_session);
    }
    return m_session;
}

int32_t AIModelAsyncWrapper::outstandingResultsCountGet()
{
    return sessionRunning()->outstandingResultsCountGet();
}

void AIModelAsyncWrapper::predictBytes(const py::object& input, const std::string& info)
{
    KZ_TRACE_SCOPE(AIModel, KZTrace::lvlDetailed, "AIModel::AIModelAsync::predictBytes");
    const session_t session = sessionRunning();
    if (ShutdownGate::closedRefuse()) {
        throw std::runtime_error(std::string("predict: ") + ShutdownGate::kClosedText);
    }
    const FrameInputs inputs = pyobject2VectorBytes(input);
    // The interpreter lock goes only when the frame has to wait: a frame that
    // finds room and a socket that takes it at once hands no lock over.
    try {
        interruptibleOnDemandRun(
            [&](const std::function<void()>& unlock) { session->predict(inputs, info, unlock); });
    } catch (py::error_already_set&) {
        // A frame interrupted (Ctrl-C) while it was being sent failed the
        // stream: the session goes, and start_run makes a new one.
        if (!session->lastError().empty() && m_session == session) {
            m_session.reset();
            m_session_target.reset();
        }
        throw;
    }
}

void AIModelAsyncWrapper::_enter()
{
    KZ_TRACE_SCOPE(AIModel, KZTrace::lvlDetailed, "AIModel::AIModelAsync::_enter");
    startRun();
}

void AIModelAsyncWrapper::_exit()
{
    KZ_TRACE_SCOPE(AIModel, KZTrace::lvlDetailed, "AIModel::AIModelAsync::_exit");
    std::exception_ptr undelivered;
    try {
        stopRunAs("__exit__", false);
    } catch (py::error_already_set&) {
        throw;  // interrupted (Ctrl-C): the session goes on streaming
    } catch (const UndeliveredResults&) {
        undelivered = std::current_exception();
    } catch (...) {
        // Leaving the session ignores its errors.
    }
    m_session.reset();
    m_session_target.reset();
    if (undelivered) {
        std::rethrow_exception(undelivered);
    }
}

int AIModelAsyncWrapper::gcTraverse(visitproc visit, void* arg) const
{
    if (m_callback_target) {
        Py_VISIT(m_callback_target->callable.ptr());
    }
    if (m_session_target && m_session_target != m_callback_target) {
        Py_VISIT(m_session_target->callable.ptr());
    }
    return 0;
}

void AIModelAsyncWrapper::gcClear()
{
    // Dropped once both are empty: releasing one may run Python code.
    py::object stored;
    py::object delivered;
    if (m_callback_target) {
        stored = std::move(m_callback_target->callable);
    }
    if (m_session_target) {
        delivered = std::move(m_session_target->callable);
    }
}

}  // namespace KZPython
