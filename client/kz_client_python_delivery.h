#pragma once
// Streamed results into a Python callback, and the end of a streaming
// session, for the class AIModelAsync.
//
// Lifetime contract:
// - The adapter holds the Python callable through a shared target whose last
//   holder releases it under the interpreter lock, on whatever thread that
//   is; so the client library may copy and drop the adapter freely, without
//   the lock. Once the interpreter shuts down, results are dropped and the
//   callable is left alone. The target's owner shows the callable to the
//   garbage collector and may drop it (with the lock held).
// - While the adapter runs, its thread is marked as delivering for the owner
//   it was made with. Once the interpreter shuts down the owner counts the
//   results that its adapters dropped, so that its calls can tell. A session of that owner must not be waited for
//   or destroyed on that thread (its destruction joins the very thread); a
//   session handed to sessionShare is destroyed on a release thread (see
//   Core/kz_core_python_shutdown_gate.h) when the last share goes inside its
//   own delivery, and otherwise with the interpreter lock released, so that
//   the deliveries it waits for can run.

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/kz_core_python_callable.h"
#include "client/kz_client.h"

namespace KZ {
class AIModelAsync;
}

namespace KZPython {

// What observe_output_stream accepts: a callable of (result, frame info).
using PythonResultCallback = PythonCallable<pybind11::object, std::string>;

// The Python callable that adapters deliver to. Read and changed only with
// the interpreter lock held; empty once dropped.
struct CallbackTarget {
    pybind11::object callable;
};

// What adapters deliver for (one per Python AIModelAsync): its address marks
// their deliveries.
struct DeliveryOwner {
    std::atomic<uint64_t> dropped{0};  // results dropped since the interpreter began to shut down
};

// A target holding callable (call with the interpreter lock held).
std::shared_ptr<CallbackTarget> callbackTargetMake(PythonResultCallback callable);

// The client callback that takes the interpreter lock and calls the target's
// callable with the result (an empty list for an empty result) and the frame
// info. A Python error becomes a std::runtime_error with its text, thrown to
// the session. Once the interpreter shuts down the result is counted as
// dropped for owner instead.
KZ::Client::callback_t callbackAdapterMake(std::shared_ptr<CallbackTarget> target,
                                           std::shared_ptr<DeliveryOwner> owner);

// The run observer of sessions whose observers are adapters: holds the
// interpreter lock on the delivering thread across a run of results, so that
// the adapters of the run take it once (see KZ::Client::resultRunObserve).
KZ::Client::run_observer_t deliveryRunObserver();

// True on a thread that is running an adapter made for owner.
bool deliveringFor(const void* owner);

// Shares session; the last share destroys it as the contract above says.
std::shared_ptr<KZ::AIModelAsync> sessionShare(std::unique_ptr<KZ::AIModelAsync> session,
                                               std::shared_ptr<const void> owner);

}  // namespace KZPython
