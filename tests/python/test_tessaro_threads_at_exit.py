"""Threads that Tessaro starts for a stream (the TCP client's receive thread,
the WebSocket client's worker) and that a daemon thread's stream keeps going
when the program ends: the module's exit hook stops and joins them, so that
none of them runs library code while the exit destroys what that code uses,
and the program exits with status 0."""

import json
import os
import subprocess
import sys

import pytest

from corvex_support import script_environment
from task_server_support import dummy_model, running_server, zoo_write
from tessaro_support import address_of

SCRIPT = r'''
import atexit
import json
import os
import sys
import threading


def threads():
    found = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as comm:
                found[int(task)] = comm.read().strip()
        except OSError:
            pass  # ended meanwhile
    return found


def after_hook():
    # Registered before the import: runs once the module's exit hook has run.
    python_threads = {thread.native_id for thread in threading.enumerate()}
    left = sorted(name for task, name in threads().items() if task not in before and task not in python_threads)
    print(json.dumps({"left": left}), flush=True)


atexit.register(after_hook)

import Tessaro
from corvex_support import frame

address = sys.argv[1]
before = threads()
held = threading.Event()


def hold():
    model = Tessaro.AIModelAsync(address, "slow", frame_queue_depth=4)
    model.observe_output_stream(lambda result, info: None)
    model.start_run()
    model.predict(frame(1), "1")  # a minute on the server: the stream keeps receiving
    held.set()
    threading.Event().wait()  # the stream is held until the program ends


threading.Thread(target=hold, daemon=True).start()
assert held.wait(60)
'''


@pytest.fixture
def slow_server(build_dir, tmp_path, request):
    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"slow": dummy_model(SimulateTime_ms=60000)})
    with running_server(build_dir, zoo, request.param) as process:
        yield address_of(request.param, process.port)


# Threads that may stay after the hook: the trace writer, which ends with its own static, and over
# WebSocket the network library's name-resolving thread (it keeps the name of the thread that started
# it), which waits inside the stream's connection for names to look up and runs no code of the module.
MAY_STAY = {"asio": {"KZTracingFacili"}, "http": {"KZTracingFacili", "python3"}}
# The thread sanitizer starts a background thread of its own, named after the program.
if "libtsan" in os.environ.get("LD_PRELOAD", ""):
    MAY_STAY = {protocol: names | {"python3"} for protocol, names in MAY_STAY.items()}


@pytest.mark.parametrize("slow_server", ["asio", "http"], indirect=True, ids=["TCP stream", "WebSocket stream"])
def test_the_exit_hook_ends_the_stream_threads_of_a_daemon_thread(slow_server):
    done = subprocess.run([sys.executable, "-c", SCRIPT, slow_server], env=script_environment(KZ_PYTHON_EXIT_WAIT_S="0"),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    protocol = "http" if slow_server.startswith("http") else "asio"
    assert set(report["left"]) <= MAY_STAY[protocol], report
