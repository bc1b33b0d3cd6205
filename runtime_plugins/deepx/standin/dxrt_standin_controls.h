#pragma once
// Test controls of the stand-in DEEPX runtime library.
//
// Scenario: one JSON object
//   "task_max_load"        what GetTaskMaxLoad answers (default 2)
//   "task_max_load_error"  text: GetTaskMaxLoad raises it
//   "devices"              list of accelerators, each
//     "type", "variant", "board", "memory"  status texts
//     "memory_bytes"       memory size (default 4 GiB)
//     "ddr_mhz"            DDR frequency (default 6400)
//     "dma_channels"       channel count of the reading (default: the
//                          number of "channels"; may be 0 or negative)
//     "channels"           list of {"temperature", "voltage", "clock"}
//     "busy_on_load"       bool: making an engine raises "dxrt: device <i> is busy"
//     "busy_on_run"        bool: RunAsync raises "dxrt: device <i> is busy"
//     "lost_from_submission" n: submission number n (from 0) of the device
//                          and every later one, and every later engine,
//                          raise "dxrt: device <i> was lost"
// CheckDevices lists the scenario's devices. Without a scenario set here,
// the environment variable KZ_STANDIN_DXRT_SCENARIO (JSON text) gives it at
// the library's first use; with neither there are no devices.

#include <cstddef>
#include <cstdint>

#define KZ_STANDIN_API extern "C" __attribute__((visibility("default")))

// Replaces the scenario and resets the counts. 0, or -1 for a text that is
// not a valid scenario (the scenario is then unchanged).
KZ_STANDIN_API int kz_standin_dxrt_scenario_set(const char* scenario_json);

// Engines made (constructors that returned) for the model path, or for any
// path when it is null; engines alive now.
KZ_STANDIN_API int64_t kz_standin_dxrt_engines_made(const char* model_path);
KZ_STANDIN_API int64_t kz_standin_dxrt_engines_live();

// Submissions accepted and not yet called back to the end.
KZ_STANDIN_API int64_t kz_standin_dxrt_callbacks_in_flight();
// Submissions RunAsync was asked for on the device (refused ones included).
KZ_STANDIN_API int64_t kz_standin_dxrt_submissions(int device);

// While held (1), no callback starts; 0 lets them run.
KZ_STANDIN_API void kz_standin_dxrt_callbacks_hold(int hold);

// The option of the last engine made, as JSON text {"devices", "core_mask",
// "exclusive", "max_load"} copied into buffer (NUL-terminated, cut to size);
// returns the text's full length.
KZ_STANDIN_API size_t kz_standin_dxrt_last_option(char* buffer, size_t size);
