#pragma once
// The object behind a Python AIModel: the connection arguments, and a session
// made at the first prediction or context entry.
//
// Lifetime contract: a call that works with the interpreter lock released
// holds a share of the session, so another thread that drops it meanwhile
// never destroys it under that call. In a forked child a session inherited
// from the parent is left alone, and the next prediction connects anew.
// Ctrl-C ends the wait for a result (KeyboardInterrupt): the stream, which
// the frame's late result would put out of step, is closed and dropped, and
// the next prediction connects anew.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Core/kz_core_python_model_params.h"

namespace KZ {
class AIModel;
}

namespace KZPython {

class AIModelWrapper {
public:
    AIModelWrapper(std::string server, std::string model_name, const ModelParamsObject& params,
                   uint64_t connection_timeout_ms, uint64_t inference_timeout_ms);
    ~AIModelWrapper();
    AIModelWrapper(const AIModelWrapper&) = delete;
    AIModelWrapper& operator=(const AIModelWrapper&) = delete;

    // One frame through the session (made first if there is none); its
    // result as Python objects. A result that reports an error drops the
    // session and raises its text.
    pybind11::object predictBytes(const pybind11::object& input);
    void _enter();
    void _exit();

private:
    std::shared_ptr<KZ::AIModel> sessionEnsure();
    // Ends the session, if any, with the interpreter lock released.
    void sessionDrop();

    std::shared_ptr<KZ::AIModel> m_session;
    int m_session_process = 0;  // the process that made m_session (kz_client_python_inherited.h)
    const std::string m_server;
    const std::string m_model_name;
    const ModelParamsObject m_params;
    const uint64_t m_connection_timeout_ms;
    const uint64_t m_inference_timeout_ms;
};

}  // namespace KZPython
