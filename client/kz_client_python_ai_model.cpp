#include "client/kz_client_python_ai_model.h"

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "Core/kz_core_python_json.h"
#include "Core/kz_core_python_interruptible.h"
#include "Utilities/kz_error_handling.h"
#include "client/kz_client_functions.h"
#include "client/kz_client_python_inherited.h"
#include "client/kz_client_python_inputs.h"

namespace py = pybind11;

namespace KZPython {

AIModelWrapper::AIModelWrapper(std::string server, std::string model_name, const ModelParamsObject& params,
                               uint64_t connection_timeout_ms, uint64_t inference_timeout_ms)
    : m_server(std::move(server)),
      m_model_name(std::move(model_name)),
      m_params(params),
      m_connection_timeout_ms(connection_timeout_ms),
      m_inference_timeout_ms(inference_timeout_ms)
{
}

AIModelWrapper::~AIModelWrapper()
{
    sessionDrop();
}

namespace {

// Lets go of a share of a session; ending the stream waits for the peer, so
// the last share goes with the interpreter lock released.
void sessionRelease(std::shared_ptr<KZ::AIModel>& session)
{
    if (session && PyGILState_Check()) {
        unlockedRun([&] { session.reset(); });
    }
    session.reset();
}

}  // namespace

void AIModelWrapper::sessionDrop()
{
    inheritedSessionForget(m_session, m_session_process);
    std::shared_ptr<KZ::AIModel> dropped = std::move(m_session);
    sessionRelease(dropped);
}

std::shared_ptr<KZ::AIModel> AIModelWrapper::sessionEnsure()
{
    inheritedSessionForget(m_session, m_session_process);
    if (m_session) {
        return m_session;
    }
    // Connecting waits for the server: other Python threads run meanwhile.
    std::shared_ptr<KZ::AIModel> made = interruptibleRun([&] {
        return std::make_shared<KZ::AIModel>(m_server, m_model_name, m_params, m_connection_timeout_ms,
                                             m_inference_timeout_ms);
    });
    if (!m_session) {
        m_session = std::move(made);
        m_session_process = sessionProcess();
    } else {
        // Another thread made one while the lock was released: that one serves.
        sessionRelease(made);
    }
    return m_session;
}

py::object AIModelWrapper::predictBytes(const py::object& input)
{
    const FrameInputs inputs = pyobject2VectorBytes(input);
    std::shared_ptr<KZ::AIModel> session = sessionEnsure();
    KZ::json result;
    std::exception_ptr failure;
    bool stream_kept = false;
    try {
        interruptibleRun([&] {
            try {
                session->predict(inputs, result);
            } catch (const KZ::WaitInterrupted&) {
                throw;
            } catch (const KZException& error) {
                failure = std::current_exception();
                stream_kept = error.id() == KZ::ERR_OPERATION_FAILED;
            } catch (...) {
                failure = std::current_exception();
            }
        });
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended during interpreter shutdown: nothing more is done on it
    } catch (...) {
        // Interrupted (Ctrl-C): the stream was closed with the frame in
        // flight, and the next prediction connects anew.
        if (m_session == session) {
            m_session.reset();
        }
        sessionRelease(session);
        throw;
    }
    if (failure) {
        // A frame that failed on the server leaves the stream usable. Any
        // other failure (a time-out, a lost or refused connection, a reply
        // that cannot be read) leaves it closed or out of step: the next
        // prediction reconnects instead of failing on a dead stream forever.
        if (!stream_kept && m_session == session) {
            m_session.reset();
        }
        sessionRelease(session);
        std::rethrow_exception(failure);
    }
    const std::string error = KZ::errorCheck(result);
    if (!error.empty()) {
        if (m_session == session) {
            m_session.reset();  // the next prediction reconnects
        }
        sessionRelease(session);
        throw std::runtime_error(error);
    }
    return json2pyobject(result, KZ::json());
}

void AIModelWrapper::_enter()
{
    sessionEnsure();
}

void AIModelWrapper::_exit()
{
    sessionDrop();
}

}  // namespace KZPython
