#pragma once
// Test controls of the stand-in NPU runtime library.
//
// Model file (JSON; rknn_init receives its bytes):
//   "inputs"   list of {"name", "dims", "type", "format", "scale", "zero_point"}
//   "outputs"  list of {"name", "dims", "type", "scale", "zero_point", "replay"}
//              "type": "float32", "float16", "int8", "uint8", "int16",
//              "uint16", "int32", "uint32", "int64", "bool" or a type number;
//              "format": "nchw" or "nhwc" (default "nhwc"); "scale" or
//              "zero_point" present makes the tensor affine quantised.
//              "replay": a file of raw bytes (exactly the output's size in
//              its own type) that the output gives on every run in place of
//              the computation. A relative name is resolved in the directory
//              that KZ_STANDIN_RKNN_MODEL_DIR names, else in the current one.
//   "latency_ms"          time each rknn_run takes (default 0)
//   "fail"                {"<function name>": code}: that function of the
//                         library answers code on every call for this model
//   "fail_input_prefix"   text: a run whose first input starts with these
//                         bytes answers RKNN_ERR_INPUT_INVALID
// Computation: x = the first input's values after conversion to the model
// input's type (no input: x = [0]). Output k, element j: v = x[j mod n] *
// (k + 1) + j; float outputs store v (float16: v rounded to half precision);
// integer outputs store u = round(v) modulo 256, minus 128 for signed types,
// u modulo 2 for bool. Want-float gives (stored - zero point) * scale for a
// quantised output, the stored value otherwise.
// Input conversion (pass_through 0): the input buffer's elements, read in
// the rknn_input's type, become the model input's type: into a quantised
// integer input a float value is quantised (round(v / scale) + zero point),
// integer values are taken as they are; integer results are clamped to the
// type's range.
//
// Scenario (JSON object), the simulated device:
//   "busy_runs"      list of run numbers that answer RKNN_ERR_DEVICE_UNAVAILABLE
//   "timeout_runs"   list of run numbers that answer RKNN_ERR_TIMEOUT after the
//                    model's latency
//   "lost_from_run"  n: from run n on the device is lost: that run and every
//                    later call answer RKNN_ERR_FAIL
// Runs are numbered from 0 in call order of rknn_run since the scenario was
// set. Without a scenario set here, the environment variable
// KZ_STANDIN_RKNN_SCENARIO (JSON text) gives it at the library's first use.

#include <cstdint>

// The version the library's file carries in its banner
// "librknnrt version: <version>".
#define KZ_STANDIN_RKNN_VERSION "2.3.2-kzstandin"

#define KZ_STANDIN_RKNN_API extern "C" __attribute__((visibility("default")))

// Replaces the scenario and starts the call counts and the run numbering
// afresh. 0, or -1 for a text that is not a valid scenario (unchanged then).
KZ_STANDIN_RKNN_API int kz_standin_rknn_scenario_set(const char* scenario_json);

// Calls of the named library function since the scenario was set.
KZ_STANDIN_RKNN_API int64_t kz_standin_rknn_calls(const char* function_name);

// While the latch is held, every rknn_run waits (after it was counted) until
// the latch is released.
KZ_STANDIN_RKNN_API void kz_standin_rknn_latch_hold(int hold);
// Runs waiting at the latch now.
KZ_STANDIN_RKNN_API int64_t kz_standin_rknn_latched_runs();

// While held, every rknn_run waits (after it was counted) with the library's
// own lock still held, so that every other call of the library waits too, as
// a vendor library's do while one of its threads is inside it. Only this
// control and the next one do not wait on that lock.
KZ_STANDIN_RKNN_API void kz_standin_rknn_lock_hold(int hold);
// Runs waiting now with the library's lock held.
KZ_STANDIN_RKNN_API int64_t kz_standin_rknn_lock_holding_runs();

// Contexts made and not yet destroyed.
KZ_STANDIN_RKNN_API int64_t kz_standin_rknn_live_contexts();

// The core mask of the context that the n-th rknn_inputs_set call (from 0,
// since the scenario was set) was made on: 0 when none was set, -1 when there
// was no such call.
KZ_STANDIN_RKNN_API int kz_standin_rknn_inputs_set_core_mask(int64_t n);
