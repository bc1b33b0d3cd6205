/*
 * Copies the Python buffers given for one frame into separate C++ byte vectors, so that sending
 * needs no Python object afterwards.
 */
#include "client/kz_client_python_inputs.h"

#include <string>

#include "Core/kz_core_python_tensors.h"

namespace py = pybind11;

namespace KZPython {

namespace {

void inputAppend(FrameInputs& inputs, const py::handle& item)
{
    bufferBytesVisit(item, "pybytes2Vector", [&inputs](const void* data, uint64_t size) {
        const auto* bytes = static_cast<const char*>(data);
        inputs.emplace_back(bytes, bytes + size);
    });
}

}  // namespace

FrameInputs pyobject2VectorBytes(const py::handle& obj)
{
    FrameInputs inputs;
    inputItemsVisit(obj, [&inputs](const py::handle& item) { inputAppend(inputs, item); });
    // Checked once all items are copied, so the index in the message is the item's position:
    // [b"a", b""] is refused naming input 1.
    for (size_t index = 0; index < inputs.size(); ++index) {
        if (inputs[index].empty()) {
            throw py::value_error("predict: input " + std::to_string(index) +
                                  " of the frame is empty; every input needs at least one byte");
        }
    }
    return inputs;
}

}  // namespace KZPython
