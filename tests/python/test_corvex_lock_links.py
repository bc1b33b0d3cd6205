"""What another local user's hard links between the engine's lock objects do.

The device mutexes (/dev/shm/kz_mutex_<agent>-<device>_<n>) and the DEEPX
plug-in's process lock (/dev/shm/kz_deepx_plugin) lie where every user may
write, and the engine's own objects are open to all (0666), so another user
may make two of these names one file: before any engine made them, or by
linking an engine's object to a name not made yet. An engine that opened both
names waited on its own hold for good; it now refuses the second name at
once, naming both paths and the owner. A link under a name the engine does
not use changes nothing.

The names are fixed, so each case runs in a child process with a mount
namespace and a /dev/shm of its own (which needs root, to play another user
too), and every engine run has a bound, so that one that hangs fails the test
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
BOUND_S = 60
SHM = "/dev/shm/"
DEVICE = SHM + "kz_mutex_DUMMY-DUMMY_%d"
PLUGIN_LOCK = SHM + "kz_deepx_plugin"

# Runs inside the namespace as root, the engines' owner; the other user is nobody.
# Arguments: engine script, spoiler script, bound, then the steps as JSON:
# ["engine", frames, plug-ins allowed] runs an engine, ["link", source, name...]
# is the other user's.
ORCHESTRATOR = r"""
import json, os, subprocess, sys, time
engine, spoiler, bound, steps = sys.argv[1], sys.argv[2], float(sys.argv[3]), json.loads(sys.argv[4])
other_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, spoiler]
outcomes = []
for step in steps:
    started = time.monotonic()
    if step[0] == "link":
        done = subprocess.run(other_user + step, capture_output=True, text=True, timeout=bound)
        outcomes.append({"spoiler": (done.stdout + done.stderr).strip()})
        continue
    process = subprocess.Popen([sys.executable, engine, "--frames", str(step[1])], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=dict(os.environ, KZ_PLUGINS_ALLOWED=step[2]))
    try:
        out, err = process.communicate(timeout=bound)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        outcomes.append({"code": "still running after %g s" % bound, "stderr": err[-3000:]})
        continue
    lines = out.strip().splitlines()
    report = json.loads(lines[-1]) if lines and lines[-1].startswith("{") else None
    outcomes.append({"code": process.returncode, "report": report, "stderr": err[-3000:],
                     "seconds": time.monotonic() - started})
print(json.dumps(outcomes))
"""

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("setpriv") is None,
    reason="a private /dev/shm and another user need root, unshare and setpriv")


def played(steps):
    """The outcome of each step, run with a /dev/shm of its own, on a simulated
    host with one DEEPX device: an engine that loads the DEEPX plug-in holds
    its process lock."""
    home = pathlib.Path(tempfile.mkdtemp(prefix="kz-lock-links-"))
    (home / "sysroot" / "dev").mkdir(parents=True)
    (home / "sysroot" / "dev" / "dxrt0").write_text("")
    env = dict(os.environ, HOME=str(home), PYTHONPATH=os.pathsep.join([str(MODULE_DIR), str(HERE)]),
               KZ_PLUGIN_SYSROOT=str(home / "sysroot"))
    command = 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"'
    try:
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", command, "sh", sys.executable, "-c",
             ORCHESTRATOR, str(HERE / "shared_objects_engine.py"), str(HERE / "shared_objects_spoiler.py"),
             str(BOUND_S), json.dumps(steps)],
            env=env, capture_output=True, text=True, timeout=len(steps) * BOUND_S + 60)
    except subprocess.TimeoutExpired:
        pytest.fail("the case did not end within its bound")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def assert_served(run, frames):
    """The engine ended normally and every frame got its own result."""
    assert run["code"] == 0, run
    report = run["report"]
    assert report["errors"] == [] and report["wrong"] == [], run
    assert report["results"] == report["frames"] == frames, run


def told(run):
    """Everything an engine run said: its errors and its error output."""
    report = run.get("report") or {}
    return "\n".join(report.get("errors", []) + report.get("wrong", []) + [run.get("stderr", "")])


# An engine without plug-ins, or with the DEEPX one (KZ_PLUGINS_ALLOWED).
PLAIN, DEEPX = "none", "deepx_plugin"


@pytest.mark.parametrize("plugins, made_by_engine, source, link, owner", [
    (PLAIN, False, DEVICE % 0, DEVICE % 1, "nobody (uid 65534)"),
    (DEEPX, False, PLUGIN_LOCK, DEVICE % 0, "nobody (uid 65534)"),
    (DEEPX, True, DEVICE % 0, PLUGIN_LOCK, "root (uid 0)"),
], ids=["two device names", "the plug-in lock as a device", "a device as the plug-in lock not made yet"])
def test_two_lock_names_of_one_file_end_the_engine_with_an_error_naming_both(plugins, made_by_engine, source,
                                                                            link, owner):
    # The engine's own objects are made by a run without the plug-in; else the other user makes the source.
    steps = ([["engine", 1, PLAIN]] if made_by_engine else []) + [["link", source, link], ["engine", 3, plugins]]
    outcome = played(steps)
    if made_by_engine:
        assert_served(outcome[0], 1)
    assert outcome[-2]["spoiler"] == "done", outcome
    run = outcome[-1]
    assert run["code"] != "still running after %g s" % BOUND_S, run
    text = told(run)
    # One of the two names is refused, naming the other, and the file's owner.
    refused = [(link, source), (source, link)]
    assert any(f"{second}: it is a regular file owned by {owner} with mode 0666, the same file as {first}, "
               f"which this process has open already" in text for first, second in refused), run
    assert run["code"] != 0 or run["report"]["errors"], run


def test_another_users_links_under_unrelated_names_leave_the_lock_objects_usable():
    objects = [DEVICE % n for n in range(3)] + [PLUGIN_LOCK]
    steps = ([["engine", 1, DEEPX]] + [["link", path, SHM + "unrelated_%d" % n] for n, path in enumerate(objects)] +
             [["engine", 5, DEEPX]])
    outcome = played(steps)
    assert_served(outcome[0], 1)
    assert all(step["spoiler"] == "done" for step in outcome[1:-1]), outcome
    assert_served(outcome[-1], 5)
