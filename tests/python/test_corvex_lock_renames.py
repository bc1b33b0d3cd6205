"""Another local user renames a device object of theirs to a second device's
name the moment the engine opens it.

The user makes /dev/shm/kz_mutex_AKIDA-NSOC_V2_0 first, as a file every user
may read and write (which the engine accepts), and renames it to
kz_mutex_AKIDA-NSOC_V2_1 (a file of theirs that the engine may not open yet)
as soon as the engine has opened it: the engine's second open, tried again
while the name stays closed to it, then finds the first device's file. Both
descriptors showed the same name, so the engine took devices 0 and 1 for two
locks, and `Corvex.system_info()`, which holds all devices without limit,
waited on its own hold for good. The engine now refuses the second name at
once, naming both paths and the owner.

The names are fixed, so each run has a mount namespace and a /dev/shm of its
own (which needs root, to play two other users: the engine must not be root,
whom no file mode keeps out), and a bound, so that an engine that hangs fails
the test instead of hanging it. A run in which the rename came too late (the
engine had given up on the name closed to it) is played again.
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
ATTEMPTS = 5
FIRST = "/dev/shm/kz_mutex_AKIDA-NSOC_V2_0"
SECOND = "/dev/shm/kz_mutex_AKIDA-NSOC_V2_1"
ENGINE_UID = 65533
SPOILER_UID = 65534

ENGINE = f"""
import json, sys
sys.path.insert(0, {str(MODULE_DIR)!r})
try:
    import Corvex
    print(json.dumps({{"devices": sorted(Corvex.system_info()["Devices"])}}))
except Exception as error:
    print(json.dumps({{"error": str(error)}}))
"""

# Runs inside the namespace as root. Arguments: spoiler script, engine script, bound, attempts.
ORCHESTRATOR = r"""
import json, os, subprocess, sys
spoiler, engine, bound, attempts = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
def as_user(uid):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
runs = []
for attempt in range(attempts):
    for name in os.listdir("/dev/shm"):
        os.unlink(os.path.join("/dev/shm", name))
    other = subprocess.Popen(as_user(SPOILER_UID) + [sys.executable, spoiler, "rename-at-open", FIRST, SECOND],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    ready = other.stdout.readline().strip()
    run = {"spoiler": ready}
    try:
        done = subprocess.run(as_user(ENGINE_UID) + [sys.executable, "-c", engine], capture_output=True,
                              text=True, timeout=bound)
        lines = done.stdout.strip().splitlines()
        run.update(code=done.returncode, stderr=done.stderr[-3000:],
                   report=json.loads(lines[-1]) if lines and lines[-1].startswith("{") else None)
    except subprocess.TimeoutExpired:
        run["code"] = "still running after %g s" % bound
    try:
        run["spoiler"] += " " + other.communicate(timeout=5)[0].strip()
    except subprocess.TimeoutExpired:
        other.kill()
        other.communicate()
    runs.append(run)
    if "renamed" in run["spoiler"]:
        break
print(json.dumps(runs))
"""

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("setpriv") is None,
    reason="a private /dev/shm and two other users need root, unshare and setpriv")


def test_a_rename_to_the_second_device_at_the_engines_open_ends_with_an_error_naming_both():
    home = pathlib.Path(tempfile.mkdtemp(prefix="kz-lock-renames-"))
    os.chmod(home, 0o755)
    os.chown(home, ENGINE_UID, ENGINE_UID)
    scenario = {"devices": [{"hw_version": [188, 0, 0, 2], "desc": "first"},
                            {"hw_version": [188, 0, 0, 2], "desc": "second"}]}
    env = dict(os.environ, HOME=str(home), KZ_PLUGINS_ALLOWED="akida_plugin",
               KZ_STANDIN_AKIDA_SCENARIO=json.dumps(scenario))
    orchestrator = (f"FIRST, SECOND = {FIRST!r}, {SECOND!r}\n"
                    f"SPOILER_UID = {SPOILER_UID}\nENGINE_UID = {ENGINE_UID}\n" + ORCHESTRATOR)
    command = 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"'
    try:
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", command, "sh", sys.executable, "-c",
             orchestrator, str(HERE / "shared_objects_spoiler.py"), ENGINE, str(BOUND_S), str(ATTEMPTS)],
            env=env, capture_output=True, text=True, timeout=ATTEMPTS * (BOUND_S + 10) + 60)
    except subprocess.TimeoutExpired:
        pytest.fail("the case did not end within its bound")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    assert done.returncode == 0, done.stderr
    runs = json.loads(done.stdout.strip().splitlines()[-1])
    assert all(run["code"] != "still running after %g s" % BOUND_S for run in runs), runs
    run = runs[-1]
    assert run["spoiler"] == "ready renamed", runs
    # The engine ends at once with an error naming both objects and their owner.
    report = run["report"] or {}
    assert (f"{SECOND}: it is a regular file owned by nobody (uid {SPOILER_UID}) with mode 0666, "
            f"the same file as {FIRST}, which this process has open already") in report.get("error", ""), runs
