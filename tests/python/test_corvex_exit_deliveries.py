"""Results at the end of a program. A result callback that never returns (it
waits on a full queue that nobody reads any more) holds the exit only for a
bounded time, and Ctrl-C ends that wait at once; an exit handler that runs
after the module's own exit hook (registered before the import) gets every
result it asked for, or an error: never a silent success without them."""

import subprocess
import sys

import pytest

from corvex_support import interrupted_run, script_environment

BLOCKED_CALLBACK = r'''
import atexit
import queue
import time

import Corvex
from corvex_support import dummy_document, frame

results = queue.Queue(maxsize=2)


def put(result, frame_info, context):
    results.put(frame_info)  # blocks for good once the queue is full


runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=1), put, frame_queue_depth=8)
for n in range(6):
    runtime.predict(frame(n), str(n))
results.get(timeout=60)
while not results.full():
    time.sleep(0.01)
# Runs just before the module's exit hook (registered earlier, so called later).
atexit.register(lambda: print("waiting", flush=True))
raise RuntimeError("the program fails")
'''


def test_a_callback_that_never_returns_holds_the_exit_for_a_bounded_time():
    # The default wait (5 s); without a bound the process never ends.
    environment = script_environment()
    environment.pop("KZ_PYTHON_EXIT_WAIT_S", None)
    done = subprocess.run([sys.executable, "-c", BLOCKED_CALLBACK], env=environment, capture_output=True, text=True,
                          timeout=90)
    assert done.returncode == 1, done.stderr[-2000:]
    assert "RuntimeError: the program fails" in done.stderr
    assert done.stdout == "waiting\n"


def test_ctrl_c_ends_the_exit_wait_for_a_callback_that_never_returns():
    # A wait far longer than the test: only Ctrl-C can end it.
    status, out, err, elapsed = interrupted_run([sys.executable, "-c", BLOCKED_CALLBACK],
                                                env=script_environment(KZ_PYTHON_EXIT_WAIT_S="600"))
    assert status == 1, err[-2000:]
    assert "RuntimeError: the program fails" in err
    assert "KeyboardInterrupt" in err
    assert elapsed < 30, elapsed


LATE_HANDLER = r'''
import atexit
import sys

from corvex_support import ResultLog, dummy_document, frame

way = sys.argv[1]
early = {}


def flush():
    try:
        if way == "frames from before the exit":
            runtime, log = early["runtime"], early["log"]
            runtime.finish()
        else:
            log = ResultLog()
            runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=20), log)
            if way == "with block in the handler":
                with runtime:
                    for n in range(3):
                        runtime.predict(frame(n), str(n))
            else:
                for n in range(3):
                    runtime.predict(frame(n), str(n))
                runtime.finish()
        print("finished", len(log.entries), flush=True)
    except RuntimeError as error:
        print("raised", str(error).replace("\n", " "), flush=True)


if way != "handler registered after the import":
    atexit.register(flush)  # before the module's own exit hook: called after it
import Corvex
if way == "handler registered after the import":
    atexit.register(flush)
if way == "frames from before the exit":
    log = ResultLog()
    # Still in flight when the program ends.
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=1000), log, frame_queue_depth=8)
    for n in range(3):
        runtime.predict(frame(n), str(n))
    early.update(runtime=runtime, log=log)
'''


@pytest.mark.parametrize("way, raising_allowed", [
    ("frames in the handler", True),
    ("with block in the handler", True),
    ("frames from before the exit", True),
    # Runs before the module's exit hook: every result arrives.
    ("handler registered after the import", False),
])
def test_an_exit_handler_gets_its_results_or_an_error(way, raising_allowed):
    done = subprocess.run([sys.executable, "-c", LATE_HANDLER, way], env=script_environment(), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    outcome = done.stdout.strip()
    if outcome.startswith("raised") and raising_allowed:
        assert "the interpreter is shutting down" in outcome, outcome
    else:
        assert outcome == "finished 3"


SPINNING_CALLBACK = r'''
import sys
import threading

import Corvex
from corvex_support import dummy_document, frame

way = sys.argv[1]
inside = threading.Event()


def spin(*_):
    inside.set()
    while True:  # keeps running Python code: gives the interpreter lock up and takes it again
        pass


if way == "Corvex":
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=1), spin)
    runtime.predict(frame(0), "0")
else:
    import Tessaro
    server = Corvex.Server(int(sys.argv[3]), sys.argv[2])
    server.start()
    model = Tessaro.AIModelAsync("127.0.0.1:%s" % sys.argv[3], "fast")
    model.observe_output_stream(spin)
    model.start_run()
    model.predict(frame(0))
assert inside.wait(60)
print("end of script", flush=True)
'''


@pytest.mark.parametrize("way", ["Corvex", "Tessaro"])
def test_a_callback_that_keeps_running_python_code_at_exit_stays_and_the_program_exits(way, tmp_path):
    from task_server_support import dummy_model, free_port, zoo_write

    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"fast": dummy_model(SimulateTime_ms=1)})
    # The interpreter ends such a thread when it takes the lock back while the program ends; that
    # happened in nearly every run, so a few runs show it.
    for _ in range(4):
        done = subprocess.run([sys.executable, "-c", SPINNING_CALLBACK, way, str(zoo), str(free_port())],
                              env=script_environment(KZ_PYTHON_EXIT_WAIT_S="1", KZ_SERVER_BIND_ADDRESS="127.0.0.1"),
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout) == (0, "end of script\n"), done.stderr[-2000:]
        assert "Fatal Python error" not in done.stderr


FRAMES_AT_EXIT = r'''
import sys

import Corvex
from corvex_support import dummy_document, frame

runtimes, frames, simulated_ms = (int(value) for value in sys.argv[1:])
held = []
for _ in range(runtimes):
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=simulated_ms), lambda *delivered: None,
                                  frame_queue_depth=8)
    for n in range(frames):
        runtime.predict(frame(n), str(n))
    held.append(runtime)  # destroyed as the interpreter ends, with every frame in flight
print("submitted", flush=True)
'''


@pytest.mark.parametrize("runtimes, frames, simulated_ms", [(1, 8, 3000), (20, 4, 1000)])
def test_frames_in_flight_at_the_end_of_the_program_are_given_up_not_computed(runtimes, frames, simulated_ms):
    # Once the exit hook has run no result can be delivered: the program ends without running the
    # frames it can no longer deliver (all share the one DUMMY device, so they would run one after
    # another for the whole sum of their times).
    import time

    process = subprocess.Popen([sys.executable, "-c", FRAMES_AT_EXIT, str(runtimes), str(frames), str(simulated_ms)],
                               env=script_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "submitted\n", process.stderr.read()
        submitted = time.monotonic()
        out, err = process.communicate(timeout=300)
        ended_after_s = time.monotonic() - submitted
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, err[-2000:]
    assert "Fatal Python error" not in err
    all_frames_s = runtimes * frames * simulated_ms / 1000
    assert ended_after_s < all_frames_s / 2, ended_after_s
