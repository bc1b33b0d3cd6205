/*
 * Defines the Python classes AIModel and AIModelAsync over their C++ wrappers. Each class has two
 * constructors, one taking a model name and one taking a query; the second asks the server for a
 * matching model first and then builds the same wrapper from the name found. Used in a with
 * statement, an object goes through _enter on the way in and _exit on the way out. For
 * AIModelAsync these start the session and wait for its results, so predict works only between
 * them or after an explicit start_run.
 */
#include "client/kz_client_python_models.h"

#include <pybind11/functional.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Core/kz_core_python_gc_support.h"
#include "Core/kz_core_python_interruptible.h"
#include "client/kz_client.h"
#include "client/kz_client_functions.h"
#include "client/kz_client_python_ai_model.h"
#include "client/kz_client_python_ai_model_async.h"
#include "Core/kz_core_python_own_params.h"
#include "client/kz_client_python_values.h"

namespace py = pybind11;

namespace KZPython {

namespace {

// The name of the first model of the server's zoo that the query selects.
std::string modelNameFind(const std::string& server, const KZ::ModelQuery& query)
{
    // The query is copied first: another Python thread may change the object
    // while the search waits for the server without the interpreter lock.
    const KZ::ModelQuery criteria = query;
    // Blocks until the server answers, with other Python threads running meanwhile; an exception
    // from the search passes straight to the constructor's caller.
    const KZ::ModelInfo found = interruptibleRun([&] { return KZ::modelFind(server, criteria); });
    // An empty name is how a search without a match shows itself here. It has to stop at this
    // point, or a wrapper would be built for a model with no name.
    if (found.name.empty()) {
        throw std::runtime_error("No model is found on server '" + server + "' satisfying " + modelQueryRepr(query));
    }
    return found.name;
}

// Builds the model_params default shared by the four constructors' definitions. pybind11 converts
// a default to a Python object as soon as the argument is declared, so ModelParamsObject must
// already be convertible when the classes are defined. The last string is only what help() shows
// in the signature in place of the object's own repr.
py::arg_v modelParamsArg()
{
    return py::arg_v("model_params", ModelParamsObject("{}"), "ModelParams()");
}

void aiModelDefine(py::module_& module)
{
    // The two constructors differ in the type of their second argument. pybind11 tries overloads
    // in the order of their definition, so a str selects the first and a ModelQuery falls through
    // to the second.
    py::class_<AIModelWrapper>(module, "AIModel")
        .def(py::init([](const std::string& server_url, const std::string& model_name, const OwnModelParams& params,
                         uint64_t connection_timeout_ms, uint64_t inference_timeout_ms) {
                 return std::make_unique<AIModelWrapper>(server_url, model_name, *params.params, connection_timeout_ms,
                                                         inference_timeout_ms);
             }),
             "Create AI client object to work with KZ AI Server at given URL", py::arg("server_url"),
             py::arg("model_name"), modelParamsArg(),
             py::arg("connection_timeout_ms") = static_cast<uint64_t>(KZ::DEFAULT_CONNECTION_TIMEOUT_MS),
             py::arg("inference_timeout_ms") = static_cast<uint64_t>(KZ::DEFAULT_INFERENCE_TIMEOUT_MS))
        .def(py::init([](const std::string& server_url, const KZ::ModelQuery& model_query,
                         const OwnModelParams& params, uint64_t connection_timeout_ms,
                         uint64_t inference_timeout_ms) {
                 // The search runs while the arguments are evaluated, before any wrapper exists:
                 // when nothing matches, the exception leaves no half-made object behind.
                 return std::make_unique<AIModelWrapper>(server_url, modelNameFind(server_url, model_query), *params.params,
                                                         connection_timeout_ms, inference_timeout_ms);
             }),
             "Create AI client object to work with KZ AI Server at given URL and find model using model query",
             py::arg("server_url"), py::arg("model_query"), modelParamsArg(),
             py::arg("connection_timeout_ms") = static_cast<uint64_t>(KZ::DEFAULT_CONNECTION_TIMEOUT_MS),
             py::arg("inference_timeout_ms") = static_cast<uint64_t>(KZ::DEFAULT_INFERENCE_TIMEOUT_MS))
        .def("predict", &AIModelWrapper::predictBytes, "Run model on bytes", py::arg("input_bytes"))
        .def("__enter__",
             [](py::object self) {
                 // Taking self as a py::object rather than a wrapper reference lets the method
                 // return the very object the with statement was given, so the name after "as"
                 // refers to the same model.
                 self.cast<AIModelWrapper&>()._enter();
                 return self;
             })
        .def(
            "__exit__",
            [](AIModelWrapper& self, const py::object&, const py::object&, const py::object&) { self._exit(); },
            py::arg("type"), py::arg("value"), py::arg("traceback"));
}

void aiModelAsyncDefine(py::module_& module)
{
    // gcSupport connects the class to the cycle collector, which works through the wrapper's
    // gcTraverse and gcClear. An owner that keeps the model in self.model and passes
    // self.on_result to observe_output_stream forms a cycle through the stored callable; without
    // this support reference counting alone would never free the two.
    py::class_<AIModelAsyncWrapper>(module, "AIModelAsync", gcSupport<AIModelAsyncWrapper>())
        .def(py::init([](const std::string& server_url, const std::string& model_name, const OwnModelParams& params,
                         int32_t frame_queue_depth, uint64_t connection_timeout_ms, uint64_t inference_timeout_ms) {
                 // The wrapper's constructor only stores these values. No session exists until
                 // start_run or __enter__, so a wrong address or name given here shows up later.
                 return std::make_unique<AIModelAsyncWrapper>(server_url, model_name, *params.params, frame_queue_depth,
                                                              connection_timeout_ms, inference_timeout_ms);
             }),
             "Create asynchronous AI client object to work with KZ AI Server at given URL", py::arg("server_url"),
             py::arg("model_name"), modelParamsArg(), py::arg("frame_queue_depth") = KZ::DEFAULT_FRAME_QUEUE_DEPTH,
             py::arg("connection_timeout_ms") = static_cast<uint64_t>(KZ::DEFAULT_CONNECTION_TIMEOUT_MS),
             py::arg("inference_timeout_ms") = static_cast<uint64_t>(KZ::DEFAULT_INFERENCE_TIMEOUT_MS))
        .def(py::init([](const std::string& server_url, const KZ::ModelQuery& model_query,
                         const OwnModelParams& params, int32_t frame_queue_depth, uint64_t connection_timeout_ms,
                         uint64_t inference_timeout_ms) {
                 // Unlike the constructor by name, this one contacts the server at once, because
                 // the name must be known before the wrapper can be made. The name is then fixed:
                 // a later start_run does not repeat the query.
                 return std::make_unique<AIModelAsyncWrapper>(server_url, modelNameFind(server_url, model_query),
                                                              *params.params, frame_queue_depth, connection_timeout_ms,
                                                              inference_timeout_ms);
             }),
             "Create asynchronous AI client object to work with KZ AI Server at given URL and find model using "
             "model query",
             py::arg("server_url"), py::arg("model_query"), modelParamsArg(),
             py::arg("frame_queue_depth") = KZ::DEFAULT_FRAME_QUEUE_DEPTH,
             py::arg("connection_timeout_ms") = static_cast<uint64_t>(KZ::DEFAULT_CONNECTION_TIMEOUT_MS),
             py::arg("inference_timeout_ms") = static_cast<uint64_t>(KZ::DEFAULT_INFERENCE_TIMEOUT_MS))
        .def("label_dictionary", &AIModelAsyncWrapper::labelDictionary, "Get model label dictionary")
        .def("start_run", &AIModelAsyncWrapper::startRun, "Start inference session")
        .def("stop_run", &AIModelAsyncWrapper::stopRun,
             "Stop inference session: finalize all outstanding predictions", py::arg("abort") = false)
        .def("observe_output_stream", &AIModelAsyncWrapper::observeOutputStream, "Attach callback to model output",
             py::arg("callback"))
        .def("get_outstanding_results_count", &AIModelAsyncWrapper::outstandingResultsCountGet,
             "Get the number of outstanding inference results posted so far")
        .def("predict", &AIModelAsyncWrapper::predictBytes, "Run model on bytes", py::arg("input_bytes"),
             py::arg("info") = "")
        .def("__enter__",
             [](py::object self) {
                 // An exception from _enter, such as a failed connection, leaves the with
                 // statement before its body, and Python then does not call __exit__. The __exit__
                 // below ignores its three exception arguments and returns None, so an error
                 // raised in the body still propagates after the session has been left.
                 self.cast<AIModelAsyncWrapper&>()._enter();
                 return self;
             })
        .def(
            "__exit__",
            [](AIModelAsyncWrapper& self, const py::object&, const py::object&, const py::object&) { self._exit(); },
            py::arg("type"), py::arg("value"), py::arg("traceback"));
}

}  // namespace

// Call it once per module, after whatever makes ModelParamsObject convertible to Python, since the
// definitions convert that default immediately.
void clientModelClassesDefine(py::module_& module)
{
    aiModelDefine(module);
    aiModelAsyncDefine(module);
}

}  // namespace KZPython
