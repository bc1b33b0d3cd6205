"""What another user puts at the lock file of a plug-in in /dev/shm.

The DEEPX plug-in admits one process at a time through an flock on
/dev/shm/kz_deepx_plugin, a name any local user can take first. A FIFO there,
a directory, or root's private file (met by another user) must not hang the
engine nor make the device vanish with the reason only in the log:
`Corvex.system_info()` comes back at once and the plug-in's entry names the
path, what is there and its owner.

The path is fixed, so each case runs in a child process with a mount
namespace and a /dev/shm of its own (which needs root), and with a time
bound, so that an open that waits fails the test instead of hanging it.
"""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import MODULE_DIR

LOCK_PATH = "/dev/shm/kz_deepx_plugin"
BOUND_S = 60

SCRIPT = f"""
import json, sys
sys.path.insert(0, {str(MODULE_DIR)!r})
import Corvex
print(json.dumps(Corvex.system_info()["Devices"]))
"""

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("setpriv") is None,
    reason="a private /dev/shm and another user need root, unshare and setpriv")


@pytest.fixture
def host():
    """A directory every user may read: HOME and a simulated host with one DEEPX node."""
    directory = pathlib.Path(tempfile.mkdtemp(prefix="kz-lock-files-"))
    (directory / "sysroot" / "dev").mkdir(parents=True)
    (directory / "sysroot" / "dev" / "dxrt0").write_text("")
    (directory / "home").mkdir()
    os.chmod(directory, 0o755)
    for path in [directory, *directory.rglob("*")]:
        os.chown(path, 65534, 65534)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def devices_with(host, plant, as_other_user=False):
    """The "Devices" of the system information, asked with plant run first in a private /dev/shm."""
    engine = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if as_other_user else []
    command = " && ".join(["mount -t tmpfs -o mode=1777 tmpfs /dev/shm", plant or "true",
                           'exec "$@"'])
    env = dict(os.environ, HOME=str(host / "home"), KZ_PLUGIN_SYSROOT=str(host / "sysroot"),
               KZ_PLUGINS_ALLOWED="deepx_plugin")
    try:
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", command, "sh", *engine,
             "/usr/bin/python3", "-c", SCRIPT],
            env=env, capture_output=True, text=True, timeout=BOUND_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"system_info() did not return within {BOUND_S} s")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_without_anything_planted_the_deepx_device_is_listed(host):
    devices = devices_with(host, None)
    assert "DEEPX/M1A" in devices
    assert "deepx_plugin" not in devices


@pytest.mark.parametrize("plant, as_other_user, told", [
    (f"mkfifo -m 0644 {LOCK_PATH}", False, "it is a FIFO owned by root (uid 0) with mode 0644"),
    (f"mkdir -m 0755 {LOCK_PATH}", False, "it is a directory owned by root (uid 0) with mode 0755"),
    (f"install -m 0600 /dev/null {LOCK_PATH}", True,
     "Permission denied; it is a regular file owned by root (uid 0) with mode 0600"),
], ids=["fifo", "directory", "private file of another user"])
def test_an_unusable_lock_file_is_named_in_the_plugins_entry(host, plant, as_other_user, told):
    devices = devices_with(host, plant, as_other_user)
    assert "DUMMY/DUMMY" in devices
    assert "DEEPX/M1A" not in devices
    error = devices["deepx_plugin"]["error"]
    assert f"Failed to open lock file: {LOCK_PATH}: {told}" in error
