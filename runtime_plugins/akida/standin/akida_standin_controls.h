#pragma once
// Test controls of the stand-in Akida library.
//
// Scenario: one JSON object
//   "version"  the library's version text (default "2.0.0-standin")
//   "devices"  list of devices, each
//     "hw_version"          four bytes, e.g. [188, 0, 0, 2]
//     "desc"                description text
//     "desc_bytes"          description as a list of bytes (any bytes), in
//                           place of "desc"
//     "create_fails"        bool: opening the device answers null
//     "busy"                bool: inference raises "Akida device <i> is busy"
//     "fail_from_inference" n: the device's inference number n (from 0) and
//                           every later one raise "Akida device <i> was lost"
//     "present"             bool (default true): false drops the device from
//                           the lists; opening answers null, inference raises
//                           "Akida device <i> was lost"
// Without a scenario set here, the environment variable
// KZ_STANDIN_AKIDA_SCENARIO (JSON text) gives it at the library's first use;
// with neither there are no devices.

#include <cstdint>

#define KZ_STANDIN_API extern "C" __attribute__((visibility("default")))

// Replaces the scenario: devices, counts and programmed models start afresh,
// and drivers or devices handed out before stop working. 0, or -1 for a
// text that is not a valid scenario (the scenario is then unchanged).
KZ_STANDIN_API int kz_standin_akida_scenario_set(const char* scenario_json);

// Changes the members given in attributes_json of device index (same keys as
// a scenario device, but hw_version and desc stay). 0, or -1 when refused.
KZ_STANDIN_API int kz_standin_akida_device_set(int index, const char* attributes_json);

// Per device index of the scenario: programmings, inferences that were
// started (failed ones included), and the arguments of the last batch-size
// call as first * 1000 + second (-1 before any).
KZ_STANDIN_API int64_t kz_standin_akida_program_count(int index);
KZ_STANDIN_API int64_t kz_standin_akida_inference_count(int index);
KZ_STANDIN_API int64_t kz_standin_akida_batch_setting(int index);

// Output buffers of inference still alive.
KZ_STANDIN_API int64_t kz_standin_akida_live_outputs();
