#pragma once
// The Python classes Preprocess and Postprocess: a model's pre- or
// post-processing on its own, outside any runtime.

#include <pybind11/pybind11.h>

namespace KZPython {

// Preprocess.forward hands its outputs over without copying: the arrays are
// views on tensors that one capsule owns, valid as long as any array is.
void preprocessDefine(pybind11::module_& module);

// Postprocess.forward copies each input array once, runs the post-processor
// without the interpreter lock (Ctrl-C ends its wait for a Python
// post-processing worker) and returns the result converted by json2pyobject.
// Making and releasing a Postprocess also run without the lock.
void postprocessDefine(pybind11::module_& module);

}  // namespace KZPython
