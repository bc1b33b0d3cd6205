#include "Core/kz_core_python_prepost.h"

#include <pybind11/numpy.h>

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <memory>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_postprocess_client.h"
#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Core/kz_core_python_exclusive_use.h"
#include "Core/kz_core_python_interruptible.h"
#include "Core/kz_core_python_json.h"
#include "Core/kz_core_python_model_params.h"
#include "Core/kz_core_python_own_params.h"
#include "Core/kz_core_python_shutdown_gate.h"
#include "Core/kz_core_python_tensors.h"
#include "Core/kz_core_python_unlocked.h"

namespace py = pybind11;

namespace KZPython {

namespace {

// A writable array over the tensor's own bytes, kept alive by owner.
py::array tensorView(KZ::BasicTensor& tensor, const py::capsule& owner)
{
    const py::dtype dtype = numpyDtypeOf(tensor.dataTypeGet(), tensor.m_elem_size);
    std::vector<py::ssize_t> shape(tensor.m_shape.begin(), tensor.m_shape.end());
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t stride = dtype.itemsize();
    for (size_t index = shape.size(); index-- > 0;) {
        strides[index] = stride;
        stride *= shape[index];
    }
    if (tensor.m_data == nullptr) {
        return py::array(dtype, shape, strides);  // no bytes to share
    }
    return py::array(dtype, shape, strides, tensor.m_data, owner);
}

py::list preprocessForward(KZ::Preprocess& preprocess, const py::object& data)
{
    auto outputs = std::make_unique<KZ::BasicTensorVector>(preprocess.forward(pyobject2TensorVector(data)));
    KZ::BasicTensorVector& tensors = *outputs;
    const py::capsule owner(outputs.get(), [](void* pointer) { delete static_cast<KZ::BasicTensorVector*>(pointer); });
    outputs.release();
    py::list arrays;
    for (KZ::BasicTensor& tensor : tensors) {
        arrays.append(tensorView(tensor, owner));
    }
    return arrays;
}

// The Python class Postprocess. Its calls wait on the post-processor (a
// Python post-processor on its worker process, up to the worker's time-out)
// without the interpreter lock, so they take turns on the object themselves:
// a post-processor runs one frame at a time.
class PostprocessObject {
public:
    explicit PostprocessObject(const OwnModelParams& params)
    {
        // Copied first: another Python thread may change the parameters
        // while the post-processor is made (a Python one starts the worker
        // processes and loads its script into one) without the interpreter
        // lock. Ctrl-C ends those waits; the workers of an interrupted start
        // are ended. The exchanges hold a worker's lock, which the exit's own
        // clean-up takes: no parking there, as in forward.
        const ModelParamsObject document(*params.params);
        try {
            interruptibleRun([&] {
                const ShutdownGate::NoParking holding_worker;
                m_postprocess = KZ::Postprocess::createPostprocess(document);
            });
        } catch (abi::__forced_unwind&) {
            throw;  // a thread ended during interpreter shutdown, without the lock
        } catch (...) {
            // Made, but an interruption met on the way is raised: it goes
            // unused, without the interpreter lock, as in the destructor.
            if (m_postprocess) {
                unlockedRun([this] { m_postprocess.reset(); });
            }
            throw;
        }
    }

    ~PostprocessObject()
    {
        // A Python post-processor unloads its script from its worker, which
        // waits (up to the worker's time-out) for a frame of another thread
        // still there; a destructor cannot raise, so this wait is not cut short.
        unlockedRun([this] { m_postprocess.reset(); });
    }

    PostprocessObject(const PostprocessObject&) = delete;
    PostprocessObject& operator=(const PostprocessObject&) = delete;

    py::object forward(const py::object& data)
    {
        KZ::BasicTensorVector tensors = numpyarray2TensorVector(data);
        KZ::json result;
        m_use.inheritedForget();
        interruptibleRun([&] {
            const auto turn = m_use.take();
            // Waiting for the turn holds nothing, and may park once the
            // program ends; the exchange holds the worker's lock, which the
            // exit's own clean-up takes.
            const ShutdownGate::NoParking holding_worker;
            result = m_postprocess->forward(tensors);
        });
        return json2pyobject(result, KZ::json());
    }

private:
    std::unique_ptr<KZ::Postprocess> m_postprocess;
    ExclusiveUse m_use;
};

}  // namespace

void preprocessDefine(py::module_& module)
{
    py::class_<KZ::Preprocess>(module, "Preprocess")
        .def(py::init([](const OwnModelParams& params) { return std::make_unique<KZ::Preprocess>(*params.params); }),
             py::arg("params"), "Create preprocessor from model parameters")
        .def("forward", &preprocessForward, py::arg("data"),
             "Apply preprocessing on given frame data, return list of numpy arrays");
}

void postprocessDefine(py::module_& module)
{
    py::class_<PostprocessObject>(module, "Postprocess")
        .def(py::init<const OwnModelParams&>(), py::arg("params"), "Create postprocessor from model parameters")
        .def("forward", &PostprocessObject::forward, py::arg("data"),
             "Apply postprocessing on inference output tensors, return result object");

    // Python post-processing workers run this program's own interpreter (a
    // virtual environment's, say), which has the modules the program has.
    const py::object executable = py::module_::import("sys").attr("executable");
    if (!executable.is_none()) {
        KZ::postprocessHostInterpreterSet(executable.cast<std::string>());
    }
}

}  // namespace KZPython
