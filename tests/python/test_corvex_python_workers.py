"""Python post-processing from a Python program: the workers run the
program's own interpreter, not the python3 that comes first on PATH; they
ignore a Ctrl-C at the terminal, end with the program, and a child forked
from the program gets workers of its own. While a frame is with its worker,
the program's other threads run, and Ctrl-C ends the wait."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from corvex_support import interrupted_run, script_environment, wait_until

SCRIPTS = pathlib.Path(__file__).resolve().parents[1] / "pyworkers" / "scripts"

PROGRAM = """
import json, sys
import numpy as np
import Corvex
document = {"POST_PROCESS": [{"PythonFile": sys.argv[1]}]}
result = Corvex.Postprocess(Corvex.ModelParams(json.dumps(document))).forward(np.zeros(2, np.float32))
print(json.dumps(result))
"""

SCRIPT = """
import sys

class PostProcessor:
    def __init__(self, config):
        pass

    def forward(self, tensors, details):
        return {"executable": sys.executable}
"""


def test_workers_run_the_interpreter_of_the_program(build_dir, tmp_path):
    # The python3 first on PATH lacks the worker's modules (it runs without
    # the site packages) and notes each run.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    runs = tmp_path / "runs"
    fake = bin_dir / "python3"
    fake.write_text('#!/bin/bash\necho run >> "%s"\nexec -a "$0" /usr/bin/python3 -S "$@"\n' % runs)
    fake.chmod(0o755)
    script = tmp_path / "which_python.py"
    script.write_text(SCRIPT)

    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]),
               PYTHONPATH=str(build_dir / "python"))
    completed = subprocess.run([sys.executable, "-c", PROGRAM, str(script)], env=env, capture_output=True,
                               text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout.splitlines()[-1]) == {"executable": sys.executable}
    assert not runs.exists()


def process_ended(pid):
    """True once the process is gone or only a zombie is left of it."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def interruptible():
    """In a child that the test interrupts: SIGINT at its default action and
    unblocked, whatever the test runner inherited."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


INTERRUPTED = r"""
import json, sys, time
import numpy as np
import Corvex
document = {"POST_PROCESS": [{"PythonFile": sys.argv[1]}]}
postprocess = Corvex.Postprocess(Corvex.ModelParams(json.dumps(document)))
first = postprocess.forward(np.zeros(2, np.float32))
try:
    print(json.dumps(first), flush=True)  # the test interrupts once it has read this
    time.sleep(120)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print(json.dumps(postprocess.forward(np.zeros(2, np.float32))), flush=True)
"""


def test_ctrl_c_at_the_terminal_is_the_programs_and_the_workers_keep_their_state():
    program = subprocess.Popen([sys.executable, "-c", INTERRUPTED, str(SCRIPTS / "counter.py")],
                               env=script_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               process_group=0, preexec_fn=interruptible)
    try:
        first = json.loads(program.stdout.readline() or "null")
        os.killpg(program.pid, signal.SIGINT)  # as Ctrl-C at a terminal: the whole process group
        interrupted = program.stdout.readline()
        second = json.loads(program.stdout.readline() or "null")
        _, errors = program.communicate(timeout=120)
    finally:
        program.kill()
        program.wait()
    assert program.returncode == 0, errors
    assert interrupted == "interrupted\n"
    assert first["count"] == 1 and first["ppid"] == program.pid
    assert second == dict(first, count=2)  # the same worker process, with the script's state
    assert "Traceback" not in errors


ORPHANED = r"""
import json, sys
import numpy as np
import Corvex
document = {"POST_PROCESS": [{"PythonFile": sys.argv[1], "Marker": sys.argv[2]}]}
Corvex.Postprocess(Corvex.ModelParams(json.dumps(document))).forward(np.zeros(2, np.float32))
"""


def test_a_worker_inside_a_long_call_ends_with_its_program(tmp_path):
    marker = tmp_path / "worker-pid"
    program = subprocess.Popen([sys.executable, "-c", ORPHANED, str(SCRIPTS / "long_call.py"), str(marker)],
                               env=script_environment())
    worker = None
    try:
        assert wait_until(marker.exists, 120), "the script's frame did not start"
        worker = int(marker.read_text())
        program.kill()
        program.wait()
        assert wait_until(lambda: process_ended(worker), 30), "the worker outlived its program"
    finally:
        program.kill()
        program.wait()
        if worker is not None and not process_ended(worker):
            os.kill(worker, signal.SIGKILL)


FORKED = r"""
import json, os, sys
import numpy as np
import Corvex
from fork_support import forked


def postprocess():
    return Corvex.Postprocess(Corvex.ModelParams(json.dumps({"POST_PROCESS": [{"PythonFile": sys.argv[2]}]})))


def frame(postprocessor):
    return postprocessor.forward(np.zeros(2, np.float32))


def child():
    return {"pid": os.getpid(), "inherited": frame(inherited), "new": frame(postprocess())}


inherited = postprocess()
before = frame(inherited)
answer, status = forked(sys.argv[1], child)
print(json.dumps({"before": before, "child": answer, "status": status, "after": frame(inherited)}))
"""


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the thread sanitizer refuses new threads in a child forked from a threaded process")
@pytest.mark.parametrize("fork", ["os.fork", "multiprocessing"])
def test_a_forked_child_gets_workers_of_its_own_and_leaves_the_parents_alone(fork):
    done = subprocess.run([sys.executable, "-c", FORKED, fork, str(SCRIPTS / "counter.py")],
                          env=script_environment(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    before, child, after = report["before"], report["child"], report["after"]
    assert report["status"] == 0
    assert before["count"] == 1
    # The child loads the script afresh into its own workers, also for the
    # post-processor it inherited.
    for name in ("inherited", "new"):
        assert child[name]["count"] == 1, child
        assert child[name]["ppid"] == child["pid"], child
    # The parent's worker kept its process and the script's state.
    assert after == dict(before, count=2)
    # The child's workers ended with it.
    for name in ("inherited", "new"):
        assert wait_until(lambda: process_ended(child[name]["pid"]), 30), child


WHILE_FORWARD = r"""
import json, sys, threading, time
import numpy as np
import Corvex
document = {"POST_PROCESS": [{"PythonFile": sys.argv[1]}]}
postprocess = Corvex.Postprocess(Corvex.ModelParams(json.dumps(document)))
postprocess.forward(np.zeros(1, np.float32))  # the worker has loaded the script
ticks = 0
stop = threading.Event()


def ticker():
    global ticks
    while not stop.is_set():
        ticks += 1
        time.sleep(0.01)


thread = threading.Thread(target=ticker)
thread.start()
time.sleep(0.2)
before = ticks
result = postprocess.forward(np.full(1, 2.0, np.float32))  # two seconds with the worker
during = ticks - before
stop.set()
thread.join()
print(json.dumps({"result": result, "ticks": during}))
"""


def test_other_threads_run_while_a_frame_is_with_its_worker():
    done = subprocess.run([sys.executable, "-c", WHILE_FORWARD, str(SCRIPTS / "sleeper.py")],
                          env=script_environment(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["result"] == {"count": 2}
    # Up to 200 ticks of 10 ms in those two seconds; with the interpreter lock held, none.
    assert report["ticks"] >= 10, report


INTERRUPTED_FORWARD = r"""
import json, sys
import numpy as np
import Corvex
document = {"POST_PROCESS": [{"PythonFile": sys.argv[1]}]}
postprocess = Corvex.Postprocess(Corvex.ModelParams(json.dumps(document)))
postprocess.forward(np.zeros(1, np.float32))
outcome = "not interrupted"
try:
    print("waiting", flush=True)
    postprocess.forward(np.full(1, 60.0, np.float32))  # cut off by the worker's time limit (4 s)
except KeyboardInterrupt:
    outcome = "interrupted"
# The object goes on: the worker answers once its frame ended.
print(outcome, json.dumps(postprocess.forward(np.zeros(1, np.float32)), separators=(",", ":")), flush=True)
"""


def test_ctrl_c_ends_the_wait_for_the_worker_and_the_object_goes_on():
    status, out, err, elapsed = interrupted_run([sys.executable, "-c", INTERRUPTED_FORWARD,
                                                 str(SCRIPTS / "sleeper.py")], env=script_environment())
    assert status == 0, err
    outcome, result = out.split()
    assert outcome == "interrupted"
    assert json.loads(result) == {"count": 3}
    # The next frame waits for the interrupted one to end (4 s at most); without the interruption the
    # wait itself lasts that long and ends in an error.
    assert elapsed < 30, elapsed


DAEMON_AT_EXIT = r"""
import json, sys, threading, time
import numpy as np
import Corvex
document = {"POST_PROCESS": [{"PythonFile": sys.argv[1]}]}
postprocess = Corvex.Postprocess(Corvex.ModelParams(json.dumps(document)))
postprocess.forward(np.zeros(1, np.float32))
# The first frame stays one second with the worker; the others wait for their turn.
for seconds in [1.0] + [0.0] * int(sys.argv[2]):
    threading.Thread(target=postprocess.forward, args=(np.full(1, seconds, np.float32),), daemon=True).start()
time.sleep(0.3)
print("end of script", flush=True)
"""


@pytest.mark.parametrize("waiting", [0, 2], ids=["inside the exchange", "and others waiting for their turn"])
def test_a_program_exits_while_a_daemon_thread_is_inside_forward(waiting):
    done = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, str(SCRIPTS / "sleeper.py"), str(waiting)],
                          env=script_environment(), capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "end of script\n"), done.stderr[-2000:]


EXIT_WAIT_FORWARD = r"""
import json, os, signal, sys, threading, time
import numpy as np
import Corvex
document = {"POST_PROCESS": [{"PythonFile": sys.argv[1]}]}
postprocess = Corvex.Postprocess(Corvex.ModelParams(json.dumps(document)))
worker = postprocess.forward(np.zeros(1, np.float32))["pid"]
# A worker that never answers: the next frame waits for the worker's whole time-out.
os.kill(worker, signal.SIGSTOP)
threading.Thread(target=postprocess.forward, args=(np.zeros(1, np.float32),), daemon=True).start()
time.sleep(0.5)
print("end of script", flush=True)
"""


def test_the_exit_wait_bounds_a_daemon_thread_inside_forward():
    program = subprocess.Popen([sys.executable, "-c", EXIT_WAIT_FORWARD, str(SCRIPTS / "counter.py")],
                               env=script_environment(KZ_PYTHON_EXIT_WAIT_S="0"), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        last_words = program.stdout.readline()
        ending = time.monotonic()
        _, errors = program.communicate(timeout=120)
        elapsed = time.monotonic() - ending
    finally:
        program.kill()
        program.wait()
    assert (program.returncode, last_words) == (0, "end of script\n"), errors[-2000:]
    # With no exit wait the thread's wait ends at its next slice, and the stopped worker is ended with
    # the pool; without the bound the exit waits for the worker's time-out, about 8 s.
    assert elapsed < 5, elapsed


FORK_DURING_FORWARD = r"""
import json, os, sys, threading, time
import numpy as np
import Corvex
document = {"POST_PROCESS": [{"PythonFile": sys.argv[1]}]}
postprocess = Corvex.Postprocess(Corvex.ModelParams(json.dumps(document)))
postprocess.forward(np.zeros(1, np.float32))
thread = threading.Thread(target=postprocess.forward, args=(np.full(1, 2.0, np.float32),))
thread.start()
time.sleep(0.5)  # the thread's frame is with the worker
pid = os.fork()
if pid == 0:
    try:
        print("child", json.dumps(postprocess.forward(np.zeros(1, np.float32))), flush=True)
    finally:
        os._exit(0)
deadline = time.monotonic() + 60
while time.monotonic() < deadline and os.waitpid(pid, os.WNOHANG)[0] == 0:
    time.sleep(0.05)
else:
    if time.monotonic() >= deadline:
        print("child stuck", flush=True)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
thread.join()
print("parent", json.dumps(postprocess.forward(np.zeros(1, np.float32))), flush=True)
"""


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the thread sanitizer refuses new threads in a child forked from a threaded process")
def test_a_forked_child_gets_its_turn_while_a_thread_of_the_parent_is_inside_forward():
    done = subprocess.run([sys.executable, "-c", FORK_DURING_FORWARD, str(SCRIPTS / "sleeper.py")],
                          env=script_environment(), capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    # The child's frame goes to a worker of its own, the parent's on with its worker.
    assert lines == ['child {"count": 1}', 'parent {"count": 3}'], done.stdout


STAYS = r"""
import json, sys
import numpy as np
import Corvex
document = {"POST_PROCESS": [{"PythonFile": sys.argv[1]}]}
postprocess = Corvex.Postprocess(Corvex.ModelParams(json.dumps(document)))
print(json.dumps(postprocess.forward(np.zeros(2, np.float32))), flush=True)
sys.stdin.read()  # until the test closes it
"""


def worker_directories(directory):
    return sorted(path.name for path in directory.iterdir() if path.name.startswith("kz-pproc-"))


def test_what_killed_programs_leave_is_removed_by_the_next_pool_and_a_live_ones_stays():
    # The programs get a temporary directory of their own, so nothing of
    # another test or developer is in it; its path is short, as a pool takes
    # only one whose socket paths fit (else /tmp).
    temporary = pathlib.Path(tempfile.mkdtemp(prefix="kz-"))
    env = script_environment(TMPDIR=str(temporary))
    command = [sys.executable, "-c", STAYS, str(SCRIPTS / "counter.py")]

    def started():
        program = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        return program

    killed = [started() for _ in range(3)]
    live = None
    try:
        for program in killed:
            assert json.loads(program.stdout.readline())["count"] == 1
        for program in killed:
            program.kill()
            program.wait()
        assert len(worker_directories(temporary)) == len(killed), "each killed program left its directory"

        live = started()
        assert json.loads(live.stdout.readline())["count"] == 1
        normal = subprocess.run(command, env=env, input="", capture_output=True, text=True, timeout=300)
        assert normal.returncode == 0, normal.stderr
        left = worker_directories(temporary)
        assert len(left) == 1 and left[0].startswith("kz-pproc-%d-" % live.pid), left

        live.stdin.close()
        assert live.wait(timeout=300) == 0
        live = None
        assert worker_directories(temporary) == []
    finally:
        for program in killed + ([live] if live else []):
            program.kill()
            program.wait()
        shutil.rmtree(temporary, ignore_errors=True)


STALLED_START = r"""
import json, sys
sys.executable = sys.argv[2]  # read at import: the workers run this "interpreter", which never reports
import Corvex
document = {"POST_PROCESS": [{"PythonFile": sys.argv[1]}]}
outcome = "not interrupted"
try:
    print("waiting", flush=True)
    Corvex.Postprocess(Corvex.ModelParams(json.dumps(document)))
except KeyboardInterrupt:
    outcome = "interrupted"
print(outcome, flush=True)
"""


def test_ctrl_c_ends_the_wait_for_workers_that_do_not_start_and_ends_them(tmp_path):
    # Each worker process notes its pid, then waits for good without reporting a start.
    pids = tmp_path / "pids"
    fake = tmp_path / "stalled-python"
    fake.write_text('#!/bin/sh\necho $$ >> "%s"\nexec sleep 600\n' % pids)
    fake.chmod(0o755)
    status, out, err, elapsed = interrupted_run(
        [sys.executable, "-c", STALLED_START, str(SCRIPTS / "sleeper.py"), str(fake)], env=script_environment(),
        settle_s=2.0)
    assert status == 0, err
    assert out == "interrupted\n", err
    # The start waits at least 30 s for a worker's report: the interruption ended it long before.
    assert elapsed < 20, elapsed
    started = [int(line) for line in pids.read_text().split()] if pids.exists() else []
    # No worker process of the interrupted start is left.
    assert all(wait_until(lambda: process_ended(pid), 30) for pid in started), started
