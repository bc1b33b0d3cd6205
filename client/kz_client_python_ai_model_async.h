#pragma once
// The object behind a Python AIModelAsync: the connection arguments, the
// stored result callback, and a streaming session made by start_run.
//
// Lifetime contract (see also client/kz_client_python_delivery.h):
// - Calls that work with the interpreter lock released hold a share of the
//   session, so dropping it elsewhere never destroys it under them.
// - A session is destroyed with the interpreter lock released, since its end
//   waits for results that need that lock; inside this object's own result
//   callback it is destroyed on a thread of its own, and waiting for results
//   there is refused (the wait would be for the calling thread itself).
// - In a forked child a session inherited from the parent is left alone (its
//   threads and connection are the parent's): the child has none until its
//   start_run makes one.
// - Once the module's exit hook has run (an exit handler registered before
//   the import runs after it) results no longer reach Python, and never
//   silently: predict raises, and so do stop_run and __exit__ when results
//   were dropped or are still due.
// - Ctrl-C ends a wait for room (predict), for the results due (stop_run,
//   __exit__) or for the server (start_run): the session goes on streaming,
//   unless a frame was cut off while it was being sent, which ends it. A
//   destruction whose wait Ctrl-C ended raises the exception in the main
//   thread right afterwards, and the session's end (which waits for the
//   results due) goes on a release thread.
// - The garbage collector sees the stored callable and the one the running
//   session delivers to, so a callback that is a bound method of the
//   object's owner does not keep the two alive for ever.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Core/kz_core_python_model_params.h"
#include "client/kz_client.h"
#include "client/kz_client_python_delivery.h"

namespace KZPython {

class AIModelAsyncWrapper {
public:
    AIModelAsyncWrapper(std::string server, std::string model_name, const ModelParamsObject& params,
                        int32_t frame_queue_depth, uint64_t connection_timeout_ms, uint64_t inference_timeout_ms);
    // Waits for the outstanding results (errors ignored), then ends the session.
    ~AIModelAsyncWrapper();
    AIModelAsyncWrapper(const AIModelAsyncWrapper&) = delete;
    AIModelAsyncWrapper& operator=(const AIModelAsyncWrapper&) = delete;

    pybind11::object labelDictionary() const;
    void startRun();
    void stopRun(bool abort);
    void observeOutputStream(PythonResultCallback callback);
    int32_t outstandingResultsCountGet();
    void predictBytes(const pybind11::object& input, const std::string& info);
    void _enter();
    void _exit();

    // Garbage-collector support (Core/kz_core_python_gc_support.h).
    int gcTraverse(visitproc visit, void* arg) const;
    void gcClear();

private:
    using session_t = std::shared_ptr<KZ::AIModelAsync>;

    // The session; "No active model session" when there is none.
    session_t sessionRunning();
    // Leaves a session made by the parent of a forked child alone
    // (client/kz_client_python_inherited.h).
    void inheritedForget();
    // Once the module's exit hook has run: raises, naming call, when results
    // of this object were dropped since (counted once) or session has some due.
    void closedUndeliveredRaise(const char* call, const session_t& session);
    // stop_run, its errors naming call.
    void stopRunAs(const char* call, bool abort);
    // Lets go of the session on a release thread (see the contract above).
    void sessionEndOffThread();

    const std::string m_server;
    const std::string m_model_name;
    KZ::Client::callback_t m_callback;
    std::shared_ptr<CallbackTarget> m_callback_target;  // what m_callback delivers to
    session_t m_session;
    std::shared_ptr<CallbackTarget> m_session_target;  // what m_session delivers to
    int m_session_process = 0;                         // the process that made m_session
    const ModelParamsObject m_params;
    const int64_t m_frame_queue_depth;
    const uint64_t m_connection_timeout_ms;
    const uint64_t m_inference_timeout_ms;
    // Marks this object's deliveries; outlives every adapter made for it.
    const std::shared_ptr<DeliveryOwner> m_owner;
};

}  // namespace KZPython
