"""What another local user can do to the device mutexes of running engines.

Every process of every user takes turns on a device through an object
/dev/shm/kz_mutex_<agent>-<device>_<n>, open to all (mode 0666). Another user
may truncate, grow or overwrite it: the lock is the kernel's, on the object,
and the engine never reads what it holds, so a running engine goes on and
ends normally and one started afterwards runs its frames. Another user may
also hold a device while their process lives (that is sharing): the engine
waits for it as for any holder, its log names the process that holds the
device, and the device is taken once that process has ended. And a user who
made the objects first may rename files of theirs over them, held or not, at
any pace: that makes an engine wait longer, as holding does, and fails no
frame.

The names are fixed, so each case runs in a child process with a mount
namespace and a /dev/shm of its own (which needs root, to play another user
too), and every wait has a bound, so that an engine that hangs fails the test
instead of hanging it.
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

HERE = pathlib.Path(__file__).resolve().parent
BOUND_S = 120

# Runs inside the namespace as root, the engines' owner; the other user is nobody.
ORCHESTRATOR = r"""
import glob, json, os, select, subprocess, sys, time
engine, spoiler, mode, bound = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
paths = ["/dev/shm/kz_mutex_DUMMY-DUMMY_%d" % n for n in range(3)]
other_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, spoiler]

def ended(process, started):
    try:
        out, err = process.communicate(timeout=bound)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        return {"code": "still running after %g s" % bound, "stderr": err[-3000:]}
    lines = out.strip().splitlines()
    report = json.loads(lines[-1]) if lines and lines[-1].startswith("{") else None
    return {"code": process.returncode, "report": report, "stderr": err[-3000:],
            "seconds": time.monotonic() - started}

def run(*arguments):
    started = time.monotonic()
    process = subprocess.Popen([sys.executable, engine, *arguments], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    return ended(process, started)

# Whether the engines' log tells text before process ends or the bound passes.
def log_tells(text, process, started):
    found = ""
    while text not in found and time.monotonic() - started < bound and process.poll() is None:
        time.sleep(0.1)
        logs = glob.glob(os.path.join(os.environ["HOME"], ".local/share/Kezoro/traces/*"))
        found = "".join(open(log, errors="replace").read() for log in logs)
    return text in found

def said(process, line):
    process.stdin.write(line + "\n")
    process.stdin.flush()

outcome = {}
if mode.startswith("rename-"):
    # The other user makes the objects first, for all to read and write, so
    # that they may rename over them in the sticky /dev/shm.
    renamer = subprocess.Popen(other_user + [mode] + paths, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    outcome["spoiler"] = renamer.stdout.readline().strip()
    started = time.monotonic()
    if mode == "rename-held":
        engine_run = subprocess.Popen([sys.executable, engine, "--frames", "20"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
        outcome["waiting"] = log_tells("Waiting for the device lock 'kz_mutex_DUMMY-DUMMY_0'", engine_run, started)
        said(renamer, "go")
        outcome["spoiler"] += " " + renamer.stdout.readline().strip()
        outcome["renames_told"] = log_tells("Waiting for the device lock 'kz_mutex_DUMMY-DUMMY_0' "
                                            "(/dev/shm/kz_mutex_DUMMY-DUMMY_0), whose name keeps leading to "
                                            "another file as it is taken", engine_run, started)
        outcome["waiting_while_renamed"] = engine_run.poll() is None
        said(renamer, "let go")
    else:
        engine_run = subprocess.Popen([sys.executable, engine, "--until-stopped", "--frames", "50",
                                       "--simulate-ms", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
        if engine_run.stdout.readline() == "running\n":
            said(renamer, "go")
            time.sleep(5)  # frames run while the names change
            said(renamer, "stop")
            try:
                said(engine_run, "stop")
            except BrokenPipeError:
                pass  # it ended already: its status tells how
    outcome["spoiler"] += " " + renamer.communicate(timeout=bound)[0].strip()
    outcome["running"] = ended(engine_run, started)
elif mode.startswith("refuse-"):
    # The engine runs as a user of its own, not root, which opens any file:
    # the other user's private file is refused to it as to any such engine.
    os.chmod(os.environ["HOME"], 0o711)  # a temporary directory of root's: the engine passes through
    engine_home = os.path.join(os.environ["HOME"], "engine")
    os.mkdir(engine_home, 0o700)
    os.chown(engine_home, 1, 1)
    os.environ["HOME"] = engine_home  # where its log is looked for too
    engine_user = ["setpriv", "--reuid=1", "--regid=1", "--clear-groups"]
    spoiler_run = subprocess.Popen(other_user + [mode] + paths, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True)
    outcome["spoiler"] = spoiler_run.stdout.readline().strip()
    started = time.monotonic()
    # Every frame takes every DUMMY device, the spoiled one too.
    engine_run = subprocess.Popen(engine_user + [sys.executable, engine, "--until-stopped", "--frames", "50"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if engine_run.stdout.readline() == "running\n":
        said(spoiler_run, "go")
        outcome["spoiler"] += " " + spoiler_run.stdout.readline().strip()
        # A frame meets the refused name and waits, telling what is there.
        outcome["refusal_told"] = log_tells("Waiting for the device lock 'kz_mutex_DUMMY-DUMMY_1' "
                                            "(/dev/shm/kz_mutex_DUMMY-DUMMY_1), whose name leads to what it "
                                            "cannot take: ", engine_run, started)
        outcome["waiting_while_refused"] = engine_run.poll() is None
        said(spoiler_run, "mend")
        outcome["spoiler"] += " " + spoiler_run.stdout.readline().strip()
        try:
            said(engine_run, "stop")
        except BrokenPipeError:
            pass  # it ended already: its status tells how
    outcome["spoiler"] = " ".join([outcome["spoiler"], spoiler_run.communicate(timeout=bound)[0].strip()]).strip()
    outcome["running"] = ended(engine_run, started)
elif mode == "hold":
    outcome["before"] = run("--frames", "1")  # makes the objects
    holder = subprocess.Popen(other_user + ["hold"] + paths, stdout=subprocess.PIPE, text=True)
    outcome["spoiler"] = holder.stdout.readline().strip()
    outcome["holder"] = holder.pid
    started = time.monotonic()
    waiting = subprocess.Popen([sys.executable, engine, "--frames", "1", "--timeout-ms", "1000"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Waits for the device while it is held, and says so in its log.
    told = "Waiting for the device lock 'kz_mutex_DUMMY-DUMMY_0'"
    outcome["log"] = ""
    while told not in outcome["log"] and time.monotonic() - started < bound and waiting.poll() is None:
        time.sleep(0.1)
        logs = glob.glob(os.path.join(os.environ["HOME"], ".local/share/Kezoro/traces/*"))
        outcome["log"] = "".join(open(log, errors="replace").read() for log in logs)
    outcome["waiting_while_held"] = waiting.poll() is None
    holder.kill()
    holder.wait()
    outcome["running"] = ended(waiting, started)
else:
    started = time.monotonic()
    running = subprocess.Popen([sys.executable, engine, "--until-stopped", "--frames", "50"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if running.stdout.readline() == "running\n":
        spoiled = subprocess.run(other_user + [mode] + paths, capture_output=True, text=True, timeout=bound)
        outcome["spoiler"] = (spoiled.stdout + spoiled.stderr).strip()
        try:
            running.stdin.write("stop\n")
            running.stdin.flush()
        except BrokenPipeError:
            pass  # it ended already: its status tells how
    outcome["running"] = ended(running, started)
outcome["later"] = run("--frames", "5")
print(json.dumps(outcome))
"""

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("setpriv") is None,
    reason="a private /dev/shm and another user need root, unshare and setpriv")


def attacked(mode):
    """The outcome of ORCHESTRATOR for mode, run with a /dev/shm of its own."""
    home = tempfile.mkdtemp(prefix="kz-other-users-")
    paths = [str(MODULE_DIR), str(HERE)]
    env = dict(os.environ, HOME=home, PYTHONPATH=os.pathsep.join(paths))
    command = 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"'
    try:
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", command, "sh", sys.executable, "-c",
             ORCHESTRATOR, str(HERE / "shared_objects_engine.py"), str(HERE / "shared_objects_spoiler.py"), mode,
             str(BOUND_S)],
            env=env, capture_output=True, text=True, timeout=4 * BOUND_S)
    except subprocess.TimeoutExpired:
        pytest.fail("the case did not end within its bound")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def assert_served(run, frames=None):
    """The engine ended normally (no signal) and every frame got its own result."""
    assert run["code"] == 0, run
    report = run["report"]
    assert report["errors"] == [] and report["wrong"] == [], run
    assert report["results"] == report["frames"], run
    if frames is not None:
        assert report["frames"] == frames, run


@pytest.mark.parametrize("mode", ["truncate", "grow", "ones", "random", "held"])
def test_another_user_spoiling_the_device_objects_neither_ends_nor_stalls_an_engine(mode):
    outcome = attacked(mode)
    assert outcome.get("spoiler") == "done", outcome
    assert_served(outcome["running"])  # running when the objects were spoiled: went on, ended normally
    assert_served(outcome["later"], 5)  # started afterwards: runs its frames on the devices


def test_renames_of_held_files_over_the_device_names_make_an_engine_wait_and_fail_no_frame():
    # While the engine waits for the devices, the other user renames fresh
    # files of theirs, already held, over every name, letting the old ones go:
    # each time the engine wakes to find a name leading to another held file.
    # It used to give up after 8 wake-ups, and the error stopped its runtime.
    # Then a private file, a link, a FIFO and another device's object are put
    # at each name in turn while the engine takes the file it waited on: a
    # name that leads to something refused is a change like any other.
    outcome = attacked("rename-held")
    assert outcome["spoiler"] == "ready renamed 300 done", outcome
    assert outcome["waiting"], outcome
    assert outcome["waiting_while_renamed"], outcome
    assert outcome["renames_told"], outcome  # the log says why the wait goes on
    # Once they let go, every frame of the waiting runtime gets its result.
    assert_served(outcome["running"], 20)
    assert_served(outcome["later"], 5)


@pytest.mark.parametrize("refused", ["twin", "private", "link", "fifo"])
def test_what_another_user_puts_over_an_opened_device_name_that_the_engine_refuses_makes_it_wait(refused):
    # Between frames the other user puts at device 1's name something the
    # engine refuses to open (device 0's object linked there, a private file,
    # a symbolic link, a FIFO), then a fresh file. The next frame, which takes
    # every device, used to fail at the re-open of the name, and the error
    # stopped the runtime for good; it waits instead, and the log tells why.
    outcome = attacked("refuse-" + refused)
    assert outcome["spoiler"] == "ready refused mended", outcome
    assert outcome["refusal_told"], outcome
    assert outcome["waiting_while_refused"], outcome
    # Every frame gets its own result in order, and the runtime goes on.
    assert_served(outcome["running"])
    assert outcome["running"]["report"]["in_order"], outcome
    assert outcome["running"]["report"]["frames"] > 50, outcome
    assert_served(outcome["later"], 5)


def test_a_tight_loop_of_renames_over_the_device_names_fails_no_frame():
    # Frames without simulated time run while the other user renames fresh
    # files over every name as fast as they can, holding none: a frame used
    # to fail now and then when a name changed at 8 takes in a row.
    outcome = attacked("rename-loop")
    assert outcome["spoiler"] == "ready done", outcome
    assert_served(outcome["running"])
    assert_served(outcome["later"], 5)


def test_a_device_another_user_holds_is_waited_for_named_and_taken_once_let_go():
    outcome = attacked("hold")
    assert_served(outcome["before"], 1)
    assert outcome.get("spoiler") == "done", outcome
    # The engine waits for the device as for any holder, and its log names the holding process.
    assert outcome["waiting_while_held"], outcome
    told = ("Waiting for the device lock 'kz_mutex_DUMMY-DUMMY_0' (/dev/shm/kz_mutex_DUMMY-DUMMY_0), "
            "held by process %d of nobody (uid 65534)" % outcome["holder"])
    assert told in outcome["log"], outcome["log"]
    # Once the holder has ended, the waiting engine ends normally, and the next one is served.
    assert outcome["running"]["code"] == 0, outcome
    assert_served(outcome["later"], 5)
