"""Children forked from a program that runs RKNN frames (os.fork, multiprocessing's "fork" start method).
A child forked before its parent ran an RKNN frame runs RKNN frames as a fresh process would; one forked
after, also while a thread of its parent is inside the NPU runtime library holding the library's own lock,
never waits in that library: each of its frames ends with the error that says why and how to start such
a child, and it exits cleanly. The parent's frames go on undisturbed."""

import json
import os
import subprocess
import sys

import pytest

from corvex_support import script_environment

SCRIPT = r'''
import ctypes
import json
import sys
import threading

import Corvex
from corvex_support import wait_until
from fork_support import forked

way, phase, model_path = sys.argv[1:4]
DOCUMENT = json.dumps({
    "ConfigVersion": 13,
    "Checksum": "fork",
    "DEVICE": [{"RuntimeAgent": "RKNN", "DeviceType": "RK3588"}],
    "PRE_PROCESS": [{"InputType": "Tensor", "InputN": 1, "InputW": 8, "InputRawDataType": "KZ_UINT8"}],
    "MODEL_PARAMETERS": [{"ModelPath": model_path}],
    "POST_PROCESS": [{"OutputPostprocessType": "None"}],
})
# A child that gave no answer by then waits in the library for good.
CHILD_LIMIT_S = 60


def frame_bytes(n):
    return bytes((n * 8 + j) % 256 for j in range(8))


def outcome(result):
    """A result as JSON can hold it: the output's values, or the error's text."""
    if isinstance(result, dict):
        return {"error": result.get("msg", repr(result))}
    return {"output": [int(value) for value in result[0]["data"].ravel()]}


def frames(numbers):
    """Frames through one runtime of the RKNN model, in order; their outcomes."""
    results = []
    runtime = Corvex.AsyncRuntime(DOCUMENT, lambda result, info, context: results.append(outcome(result)))
    try:
        for n in numbers:
            runtime.predict(frame_bytes(n), str(n))
        runtime.finish()
    except RuntimeError as error:
        results.append({"raised": str(error)})
    return results


def child():
    devices = Corvex.system_info()["Devices"]
    return {"frames": frames([5, 6]), "status": devices.get("RKNN/RK3588")}


def fork():
    return forked(way, child, CHILD_LIMIT_S)


report = {"children": []}
assert "RKNN/RK3588" in Corvex.system_info()["Devices"]  # the plug-in's runtime and its thread, in the parent
if phase == "before any RKNN frame":
    report["children"] = [fork() for _ in range(2)]
    report["parent"] = {"main": frames([1, 2])}
else:
    report["parent"] = {"main": frames([0])}
    library = ctypes.CDLL("librknnrt.so")  # the stand-in the plug-in loaded
    library.kz_standin_rknn_lock_holding_runs.restype = ctypes.c_int64
    stop = threading.Event()
    runs = {}

    def keep_running(name):
        runs[name] = []
        results = runs[name]
        runtime = Corvex.AsyncRuntime(DOCUMENT, lambda result, info, context: results.append(outcome(result)))
        n = 0
        while not stop.is_set():
            runtime.predict(frame_bytes(n % 32), str(n))
            n += 1
        runtime.finish()

    threads = [threading.Thread(target=keep_running, args=(str(t),)) for t in range(3)]
    for thread in threads:
        thread.start()
    assert wait_until(lambda: all(len(runs.get(str(t), [])) >= 2 for t in range(3)))
    report["children"] = [fork() for _ in range(3)]
    # Now one of the parent's frames waits inside the library with its lock held.
    library.kz_standin_rknn_lock_hold(1)
    assert wait_until(lambda: library.kz_standin_rknn_lock_holding_runs() == 1)
    report["children"] += [fork() for _ in range(2)]
    library.kz_standin_rknn_lock_hold(0)
    stop.set()
    for thread in threads:
        thread.join()
    report["parent"].update(runs)
    report["parent"]["after"] = frames([3])
print(json.dumps(report))
'''

REFUSAL = "Inference runtime rknn_plugin cannot be used in this process"


def expected_output(n):
    """The stand-in's first output of an 8-byte uint8 frame: input byte j plus j, modulo 256."""
    return [((n * 8 + j) % 256 + j) % 256 for j in range(8)]


@pytest.fixture
def npu_host(tmp_path):
    """A simulated RK3588 board, and a model of the stand-in library with one 8-byte input and output."""
    root = tmp_path / "host"
    (root / "proc" / "device-tree").mkdir(parents=True)
    (root / "proc" / "device-tree" / "model").write_text("Rockchip RK3588 test board")
    model = tmp_path / "model.rknn"
    model.write_text(json.dumps({"inputs": [{"dims": [1, 8], "type": "uint8"}],
                                 "outputs": [{"dims": [1, 8], "type": "uint8"}]}))
    return root, model


def run_script(way, phase, npu_host):
    root, model = npu_host
    done = subprocess.run([sys.executable, "-c", SCRIPT, way, phase, str(model)],
                          env=script_environment(KZ_PLUGIN_SYSROOT=str(root)), capture_output=True, text=True,
                          timeout=900)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def check_parent(parent):
    """Every frame of the parent's runtimes gave its own output, in order."""
    for name, outcomes in parent.items():
        assert outcomes, name
        first = {"main": 0, "after": 3}.get(name, 0)
        assert outcomes == [{"output": expected_output((first + i) % 32)} for i in range(len(outcomes))], name


tsan = pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                          reason="the thread sanitizer refuses new threads in a child forked from a threaded process")


@tsan
@pytest.mark.parametrize("way", ["os.fork", "multiprocessing"])
def test_a_child_forked_before_any_rknn_frame_runs_rknn_frames(way, npu_host):
    report = run_script(way, "before any RKNN frame", npu_host)
    assert [status for _, status in report["children"]] == [0] * 2, report["children"]
    for answer, _ in report["children"]:
        assert answer["frames"] == [{"output": expected_output(5)}, {"output": expected_output(6)}], answer
        assert answer["status"][0]["ModelName"] == "RK3588"
    assert report["parent"] == {"main": [{"output": expected_output(1)}, {"output": expected_output(2)}]}


# This compiler's address sanitizer keeps no lock of its own allocator across
# fork: a child forked while the parent's frame threads allocate can inherit
# one taken and hang in the sanitizer (its threads' backtraces end in
# SizeClassAllocator64::GetFromAllocator), as the C++ tests of children forked
# from a busy parent show. The plain build runs this test.
asan_busy_parent = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the address sanitizer's allocator is not fork-safe while other threads allocate")


@tsan
@asan_busy_parent
@pytest.mark.parametrize("way", ["os.fork", "multiprocessing"])
def test_a_child_forked_during_rknn_frames_refuses_them_clearly_and_never_waits_in_the_library(way, npu_host):
    report = run_script(way, "during RKNN frames", npu_host)
    assert [status for _, status in report["children"]] == [0] * 5, report["children"]
    for answer, _ in report["children"]:
        refused = answer["frames"][0]
        assert REFUSAL in refused.get("error", ""), refused
        assert "a model loaded or a frame run" in refused["error"]
        assert '"spawn"' in refused["error"] and '"forkserver"' in refused["error"]
        # The first error result stops the runtime: the next frame raises it.
        assert REFUSAL in json.dumps(answer["frames"][1:]), answer
        # The plug-in's status is read from files, not from the library: it still answers.
        assert answer["status"][0]["ModelName"] == "RK3588"
    assert report["parent"]["main"] == [{"output": expected_output(0)}]
    assert report["parent"]["after"] == [{"output": expected_output(3)}]
    check_parent(report["parent"])
