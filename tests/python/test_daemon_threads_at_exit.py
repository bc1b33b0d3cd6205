"""A program whose daemon thread is inside a blocking call of either module
when the main thread ends exits with status 0: the call returns while the
interpreter finalises, and the thread ends quietly instead of aborting the
process."""

import subprocess
import sys

import pytest

from corvex_support import script_environment
from task_server_support import dummy_model, free_port, zoo_write

SCRIPT = r'''
import sys
import threading
import time

import Corvex
import Tessaro
from corvex_support import dummy_document, frame

way, zoo, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
address = "127.0.0.1:%d" % port
started = threading.Event()


def ignore(*_):
    pass


if way.startswith("Corvex"):
    # Frames of 20 ms through a queue of one: the thread waits in nearly every call.
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=20), ignore, frame_queue_depth=1)
    calls = {
        "Corvex AsyncRuntime.predict": lambda: runtime.predict(frame(1), "1"),
        "Corvex AsyncRuntime.finish": lambda: (runtime.predict(frame(1), "1"), runtime.finish()),
    }
else:
    server = Corvex.Server(port, zoo)
    server.start()
    if way == "Tessaro AIModel.predict":
        model = Tessaro.AIModel(address, "slow")
        calls = {way: lambda: model.predict(frame(1))}
    else:
        model = Tessaro.AIModelAsync(address, "slow", frame_queue_depth=1)
        model.observe_output_stream(ignore)
        model.start_run()
        calls = {
            "Tessaro AIModelAsync.predict": lambda: model.predict(frame(1)),
            "Tessaro AIModelAsync.stop_run": lambda: (model.predict(frame(1)), model.stop_run()),
        }
call = calls[way]


def producer():
    while True:
        call()
        started.set()


threading.Thread(target=producer, daemon=True).start()
assert started.wait(60)
time.sleep(1)
print("end of script", flush=True)
'''

WAYS = [
    "Corvex AsyncRuntime.predict",
    "Corvex AsyncRuntime.finish",
    "Tessaro AIModel.predict",
    "Tessaro AIModelAsync.predict",
    "Tessaro AIModelAsync.stop_run",
]


@pytest.mark.parametrize("way", WAYS)
def test_a_daemon_thread_inside_a_call_at_exit_ends_quietly(way, tmp_path):
    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"slow": dummy_model(SimulateTime_ms=20)})
    # A few runs: the call has to return while the interpreter finalises.
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", SCRIPT, way, str(zoo), str(free_port())],
                              env=script_environment(KZ_SERVER_BIND_ADDRESS="127.0.0.1"),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout == "end of script\n"
