#!/usr/bin/python3
"""Processor time per frame of one Corvex.AsyncRuntime driven from Python: a
DUMMY model with simulated model times of 0, 1 and 5 ms, 4 frames in flight,
1,000 frames, process CPU time (every thread) over the frames. Beside it, in
the same run, bench_cpu_per_frame's rows: the same runtime driven from C++ and
the bare program with the same hops (submitting, pool, device and delivery
threads joined by mutex and condition-variable queues).

Usage: bench/corvex_cpu_per_frame.py [BUILD_DIR] [REPEATS]   (defaults: build, 3)
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
MODEL_MS = (0, 1, 5)
FRAMES = 1000
DEPTH = 4
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "tests" / "python")]

import Corvex  # noqa: E402
from corvex_support import dummy_document  # noqa: E402


def corvex_row(model_ms):
    """CPU and wall microseconds per frame of FRAMES frames through one runtime."""
    delivered = []
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=model_ms),
                                  lambda result, info, context: delivered.append(info),
                                  frame_queue_depth=DEPTH)
    frame = b"[1]"
    for _ in range(2 * DEPTH):  # the first frame sets up the device
        runtime.predict(frame, "warm")
    runtime.finish()
    cpu_before, wall_before = time.process_time(), time.perf_counter()
    for index in range(FRAMES):
        runtime.predict(frame, "f")
    runtime.finish()
    cpu, wall = time.process_time() - cpu_before, time.perf_counter() - wall_before
    assert len(delivered) == FRAMES + 2 * DEPTH, len(delivered)
    return 1e6 * cpu / FRAMES, 1e6 * wall / FRAMES


def cpp_rows():
    """bench_cpu_per_frame's rows by name: (cpu us, wall us) per frame."""
    output = subprocess.run([str(BUILD / "bench" / "bench_cpu_per_frame"), "--benchmark_format=json"],
                            check=True, capture_output=True, text=True).stdout
    return {run["name"].split("/real_time")[0]: (run["cpu_us_per_frame"], run["us_per_frame"])
            for run in json.loads(output)["benchmarks"]}


def main():
    print(f"{FRAMES} frames, {DEPTH} in flight, {os.cpu_count()} CPUs, "
          f"{len(os.sched_getaffinity(0))} usable; CPU us per frame (wall us per frame)")
    print(f"{'model ms':>8} {'Corvex':>16} {'C++ runtime':>16} {'bare hops':>16} {'Corvex/bare':>12} "
          f"{'C++/bare':>9} {'load':>5}")
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        for _ in range(REPEATS):
            rows = cpp_rows()
            for model_ms in MODEL_MS:
                corvex = corvex_row(model_ms)
                runtime = rows[f"BM_RuntimeFrames/model_ms:{model_ms}/iterations:1"]
                bare = rows[f"BM_BareHops/model_ms:{model_ms}/iterations:1"]
                print(f"{model_ms:8d} {corvex[0]:7.1f} ({corvex[1]:6.0f}) {runtime[0]:7.1f} ({runtime[1]:6.0f}) "
                      f"{bare[0]:7.1f} ({bare[1]:6.0f}) {corvex[0] / bare[0]:12.1f} {runtime[0] / bare[0]:9.1f} "
                      f"{os.getloadavg()[0]:5.1f}")


if __name__ == "__main__":
    main()
