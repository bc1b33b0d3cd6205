#pragma once
// The simulated machine of the stand-in DEEPX library: the scenario's
// accelerators and the counts the test controls read. Shared by the
// library's sources only.

#include <string>

#include "runtime_plugins/deepx/standin/dxrt.h"

namespace dxrt {
namespace standin {

// Raises the scenario's failure of making an engine on device (busy, lost,
// no such device); otherwise records the engine as made for model_path.
void engineAdmit(int device, const std::string& model_path, const InferenceOption& option);
void engineReleased();

// Counts a submission on device; raises when the device refuses it (busy,
// lost). An accepted submission is in flight until submissionEnded.
void submissionAdmit(int device);
void submissionEnded();

// Returns once callbacks are not held.
void holdWait();

}  // namespace standin
}  // namespace dxrt
