"""Calls of both modules that wait for a device another local user holds (the
ordinary sharing of a device between the users of a host): while one waits,
the program's other threads run, and Ctrl-C (SIGINT) ends the wait with
KeyboardInterrupt, holding no device it took on the way; once the holder lets
go, the object or module works as before.

The device objects' names are fixed, so each case runs in a child process
with a mount namespace and a /dev/shm of its own (which needs root, to play
the other user too: nobody, through setpriv). The program under test is
held_device_engine.py; every wait of the test has a bound, so that a call that
never lets go fails the test instead of hanging it.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import BUILD_DIR, MODULE_DIR
from held_device_engine import BOUND_S, HELD

HERE = pathlib.Path(__file__).resolve().parent

# Runs inside the namespace as root, the engine's owner.
ORCHESTRATOR = r"""
import json, os, queue, signal, subprocess, sys, threading, time
import held_device_engine as engine
case, part, build_dir, here = sys.argv[1:5]
for name in engine.OBJECTS:  # made as an engine makes them, for the holder to open
    descriptor = os.open(engine.object_path(name), os.O_RDONLY | os.O_CREAT | os.O_EXCL, 0o666)
    os.fchmod(descriptor, 0o666)
    os.close(descriptor)
holder = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                           os.path.join(here, "shared_objects_spoiler.py"), "hold",
                           *[engine.object_path(name) for name in engine.HELD[case]]],
                          stdout=subprocess.PIPE, text=True)
outcome = {"holder": holder.stdout.readline().strip()}
program = subprocess.Popen([sys.executable, os.path.join(here, "sigint_default.py"), sys.executable,
                            os.path.join(here, "held_device_engine.py"), case, part, build_dir],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
lines = queue.Queue()
threading.Thread(target=lambda: [lines.put(line.strip()) for line in program.stdout], daemon=True).start()
errors = []
reading_errors = threading.Thread(target=lambda: errors.append(program.stderr.read()), daemon=True)
reading_errors.start()

def line(what):
    try:
        return lines.get(timeout=engine.BOUND_S)
    except queue.Empty:
        raise TimeoutError("no %s within %d s" % (what, engine.BOUND_S))

try:
    if part != "thread":
        outcome["waiting"] = line("start of the wait")
    if part == "main":
        time.sleep(1.0)  # into the wait
        program.send_signal(signal.SIGINT)
    outcome["report"] = json.loads(line("report"))
    holder.kill()
    holder.wait()
    program.stdin.write("let go\n")
    program.stdin.flush()
    outcome["final"] = json.loads(line("final report"))
except (TimeoutError, ValueError) as failure:
    outcome["failure"] = str(failure)
    program.kill()
finally:
    holder.kill()
    try:
        program.wait(timeout=engine.BOUND_S)
    except subprocess.TimeoutExpired:
        program.kill()
    reading_errors.join(engine.BOUND_S)
    outcome["stderr"] = "".join(errors)[-3000:]
print(json.dumps(outcome))
"""

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("setpriv") is None,
    reason="a private /dev/shm and another user need root, unshare and setpriv")

# What each case finds once the holder has let go, after a call that waited
# it out on another thread, and after one that Ctrl-C ended.
AFTER = {
    "Corvex.system_info": (2, 2),  # both devices of the type listed
    "AsyncRuntime.predict on a full queue": (["0", "1"], ["0"]),  # the interrupted frame was not taken
    "AsyncRuntime.predict after a parameter change": (["0", "1"], ["0"]),
    "AsyncRuntime.finish": (["0"], ["0"]),
    "AsyncRuntime.__exit__": (["0"], ["0"]),
    "AsyncRuntime release": (["0"], ["0"]),
    "Tessaro.system_info": (2, 2),
    "Tessaro.dev_ctrl": (["response"], ["response"]),
    "Tessaro.AIModel.predict": (2, 2),  # the next frame's result: the frame echoed
    "Tessaro.AIModelAsync.stop_run": (["0"], ["0"]),
    "Tessaro.AIModelAsync release": (["0"], ["0"]),
}


def case_run(case, part):
    """ORCHESTRATOR's outcome for case and part, run with a /dev/shm of its own."""
    home = tempfile.mkdtemp(prefix="kz-held-devices-")
    env = dict(os.environ, HOME=home, PYTHONPATH=os.pathsep.join([str(MODULE_DIR), str(HERE)]),
               KZ_SERVER_BIND_ADDRESS="127.0.0.1",
               # Two devices of one host-locked type of the Akida stand-in runtime.
               KZ_STANDIN_AKIDA_SCENARIO=json.dumps({"devices": [{"hw_version": [188, 0, 0, 2], "desc": "a"},
                                                                 {"hw_version": [188, 0, 0, 2], "desc": "b"}]}),
               # The program leaves with os._exit while its servers' and sessions' threads still run.
               TSAN_OPTIONS=(os.environ.get("TSAN_OPTIONS", "") + " report_thread_leaks=0").strip())
    command = 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"'
    try:
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", command, "sh", sys.executable, "-c",
             ORCHESTRATOR, case, part, str(BUILD_DIR), str(HERE)],
            env=env, capture_output=True, text=True, timeout=6 * BOUND_S)
    except subprocess.TimeoutExpired:
        pytest.fail("the case did not end within its bound")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome["holder"] == "done", outcome
    assert "failure" not in outcome, outcome
    return outcome


WAITING = sorted(name for name in HELD if not name.startswith("Server.stop"))


@pytest.mark.parametrize("case", WAITING)
def test_other_threads_run_while_a_call_waits_for_a_device_another_user_holds(case):
    outcome = case_run(case, "thread")
    # Two seconds into the wait the call still waits, and a thread that ticks every 0.2 s ticked.
    assert outcome["report"]["waiting"], outcome
    assert outcome["report"]["ticks"] > 0, outcome
    # Once the holder let go, the call got the devices and returned; the object works on.
    assert outcome["final"] == {"call": "returned", "after": AFTER[case][0]}, outcome


@pytest.mark.parametrize("case", WAITING)
def test_ctrl_c_ends_a_wait_for_a_device_another_user_holds_holding_none_it_took(case):
    outcome = case_run(case, "main")
    assert outcome["waiting"] == "waiting", outcome
    assert outcome["report"] == {"outcome": "interrupted", "held_here": []}, outcome
    # Once the holder let go, the object or module works as before.
    assert outcome["final"] == {"call": "interrupted", "after": AFTER[case][1]}, outcome


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_server_stops_while_its_handler_waits_for_a_device_another_user_holds(protocol):
    # A client asked for the system information, whose handler waits for the held devices: the stop
    # gives it the server's grace, then ends its wait, long before the holder lets go.
    outcome = case_run("Server.stop " + protocol, "returns")
    assert outcome["waiting"] == "waiting", outcome
    assert outcome["report"] == {"outcome": "returned", "held_here": []}, outcome
    assert outcome["final"] == {"call": "returned", "after": True}, outcome
