"""A forked child holds none of its parent's locks.

A program that imported Corvex holds the DEEPX plug-in's one-process lock
(/dev/shm/kz_deepx_plugin). It forks a child that only waits (a worker pool's
process, say: os.fork, or multiprocessing's "fork") and ends: while that child
lives, another program gets the DEEPX device. The child used to keep the lock
for as long as it lived, and could not use the device either.

The lock's name is fixed, so each case runs with a mount namespace and a
/dev/shm of its own (which needs root), and with a bound.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import MODULE_DIR

BOUND_S = 60

# The program: lists its devices, forks a child that only waits, and ends
# once the child has started. Argument: how it forks.
PROGRAM = f"""
import json, os, sys, time
sys.path.insert(0, {str(MODULE_DIR)!r})
import Corvex

def wait_for_good(started):
    nothing = os.open(os.devnull, os.O_RDWR)
    for stream in (0, 1, 2):
        os.dup2(nothing, stream)
    os.write(started, b"s")
    while True:
        time.sleep(60)

devices = sorted(Corvex.system_info()["Devices"])
read_end, write_end = os.pipe()
if sys.argv[1] == "os.fork":
    child = os.fork()
    if child == 0:
        wait_for_good(write_end)
else:
    import multiprocessing
    worker = multiprocessing.get_context("fork").Process(target=wait_for_good, args=(write_end,))
    worker.start()
    child = worker.pid
os.read(read_end, 1)
print(json.dumps({{"devices": devices, "child": child}}), flush=True)
# Ends without waiting for the child, as a program whose pool outlives it.
os._exit(0)
"""

OTHER = f"""
import json, sys
sys.path.insert(0, {str(MODULE_DIR)!r})
import Corvex
print(json.dumps(sorted(Corvex.system_info()["Devices"])))
"""

# Runs inside the namespace. Arguments: program, other program, how to fork, bound.
ORCHESTRATOR = r"""
import json, os, signal, subprocess, sys
program, other, way, bound = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
ran = subprocess.run([sys.executable, "-c", program, way], capture_output=True, text=True, timeout=bound)
outcome = {"program": ran.stdout.strip().splitlines()[-1:], "program_stderr": ran.stderr[-2000:]}
child = json.loads(outcome["program"][0])["child"] if outcome["program"] else None
try:
    if child:
        os.kill(child, 0)
        outcome["child_alive"] = True
        asked = subprocess.run([sys.executable, "-c", other], capture_output=True, text=True, timeout=bound)
        outcome["other"] = json.loads(asked.stdout.strip().splitlines()[-1]) if asked.returncode == 0 else asked.stderr
        os.kill(child, 0)
        outcome["child_alive_after"] = True
finally:
    if child:
        os.kill(child, signal.SIGKILL)
print(json.dumps(outcome))
"""

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                                reason="a private /dev/shm needs root and unshare")


@pytest.mark.parametrize("way", ["os.fork", "multiprocessing"])
def test_another_program_gets_the_deepx_device_while_a_waiting_child_of_an_ended_holder_lives(way):
    host = pathlib.Path(tempfile.mkdtemp(prefix="kz-forked-locks-"))
    (host / "sysroot" / "dev").mkdir(parents=True)
    (host / "sysroot" / "dev" / "dxrt0").write_text("")
    env = dict(os.environ, HOME=str(host), KZ_PLUGIN_SYSROOT=str(host / "sysroot"),
               KZ_PLUGINS_ALLOWED="deepx_plugin")
    command = 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"'
    try:
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", command, "sh", sys.executable, "-c",
             ORCHESTRATOR, PROGRAM, OTHER, way, str(BOUND_S)],
            env=env, capture_output=True, text=True, timeout=3 * BOUND_S)
    except subprocess.TimeoutExpired:
        pytest.fail("the case did not end within its bound")
    finally:
        shutil.rmtree(host, ignore_errors=True)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome["program"], outcome
    assert "DEEPX/M1A" in json.loads(outcome["program"][0])["devices"], outcome
    assert outcome.get("child_alive_after"), outcome
    assert "DEEPX/M1A" in outcome["other"], outcome
