"""Ctrl-C (SIGINT) ends every wait of an AsyncRuntime within moments, however
long the frames in flight still take: finish(), leaving a with block,
releasing the object and a predict blocked on a full queue. Afterwards the
runtime is still usable, or released."""

import sys

import pytest

from corvex_support import interrupted_run, script_environment

SCRIPT = r'''
import os
import sys
import weakref

import Corvex
from corvex_support import ResultLog, dummy_document, frame

way = sys.argv[1]
log = ResultLog()
if way == "predict on a full queue":
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=60000), log, frame_queue_depth=1)
    runtime.predict(frame(0), "0")
else:
    # 8 frames of 5 s each: the wait would take 40 s.
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=5000), log, frame_queue_depth=8)
    for n in range(8):
        runtime.predict(frame(n), str(n))
alive = weakref.ref(runtime)
outcome = "not interrupted"
try:
    print("waiting", flush=True)
    if way == "finish":
        runtime.finish()
    elif way == "with":
        with runtime:
            pass
    elif way == "release":
        del runtime
        for _ in range(1000):  # the interruption is raised as soon as Python runs again
            os.sched_yield()
    else:
        runtime.predict(frame(1), "1")
except KeyboardInterrupt:
    outcome = "interrupted"
if way == "release":
    print(outcome, "released" if alive() is None else "still alive", flush=True)
else:
    runtime.set_callback(log)
    print(outcome, runtime.get_outstanding_results_count(), flush=True)
os._exit(0)  # the frames in flight would still take their time
'''


def frames_outstanding(count):
    return lambda state: state.isdigit() and 0 < int(state) <= count


@pytest.mark.parametrize("way, state_expected", [
    ("finish", frames_outstanding(8)),
    ("with", frames_outstanding(8)),
    ("release", "released".__eq__),
    ("predict on a full queue", "1".__eq__),  # the frame that waited for space was not submitted
])
def test_ctrl_c_ends_the_wait_promptly_and_leaves_the_runtime_usable(way, state_expected):
    status, out, err, elapsed = interrupted_run([sys.executable, "-c", SCRIPT, way], env=script_environment())
    assert status == 0, err
    outcome, state = out.split()
    assert outcome == "interrupted"
    assert state_expected(state), state
    # The wait polls for signals every 100 ms; without that it lasts 40 s or more.
    assert elapsed < 10, elapsed


CLOUD_BUILD = r'''
import json
import sys

import Corvex
from corvex_support import ResultLog, frame

# The model comes from a cloud zoo whose service takes the connection and never answers.
document = {"CloudModelName": "org/zoo/net", "CloudURL": "http://127.0.0.1:%s" % sys.argv[1], "CloudToken": "t"}
runtime = Corvex.AsyncRuntime(json.dumps(document), ResultLog())
outcome = "not interrupted"
try:
    print("waiting", flush=True)
    runtime.predict(frame(0), "0")  # builds the core runtime, which fetches the model
except KeyboardInterrupt:
    outcome = "interrupted"
except Exception as error:
    outcome = type(error).__name__
print(outcome, runtime.get_outstanding_results_count(), flush=True)
'''


def test_ctrl_c_ends_the_build_that_waits_for_a_cloud_model(tmp_path):
    import socket

    with socket.socket() as service:
        service.bind(("127.0.0.1", 0))
        service.listen(8)  # connections wait in the backlog, unanswered
        status, out, err, elapsed = interrupted_run(
            [sys.executable, "-c", CLOUD_BUILD, str(service.getsockname()[1])],
            env=script_environment(HOME=str(tmp_path)))
    assert status == 0, err
    assert out == "interrupted 0\n", err
    # The fetch waits 30 s for the service; the interruption ended it long before.
    assert elapsed < 20, elapsed
