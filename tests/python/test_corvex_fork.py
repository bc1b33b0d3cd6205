"""A process forked after `import Corvex` (os.fork, multiprocessing's "fork"
start method): the child exits cleanly, builds an engine of its own on its
first use, also from a runtime object it inherited, and the parent goes on."""

import json
import os
import subprocess
import sys

import pytest

from conftest import REPO_ROOT
from corvex_support import script_environment

SCRIPT = r'''
import json
import sys

import Corvex
from corvex_support import ResultLog, dummy_document, frame
from fork_support import forked

FRAMES = 6


def engine_use(runtime=None):
    """Frames through a runtime (a new one by default); the results in order."""
    log = ResultLog()
    if runtime is None:
        runtime = Corvex.AsyncRuntime(dummy_document(), log, frame_queue_depth=2)
    else:
        runtime.set_callback(log)
    for n in range(FRAMES):
        runtime.predict(frame(n), str(n))
    runtime.finish()
    return [entry[0] for entry in log.entries]


inherited = Corvex.AsyncRuntime(dummy_document(), ResultLog())
assert engine_use(inherited) == list(range(FRAMES))  # a core runtime with its threads, in the parent


def fork(child):
    return forked(sys.argv[1], child)


children = {
    "exit only": lambda: None,
    "new runtime": engine_use,
    "inherited runtime": lambda: engine_use(inherited),
}
report = {name: fork(child) for name, child in children.items()}
report["parent"] = engine_use(inherited)
report["devices"] = sorted(Corvex.system_info()["Devices"])
print(json.dumps(report))
'''

DETECTION = REPO_ROOT / "examples" / "detection"


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the thread sanitizer refuses new threads in a child forked from a threaded process")
@pytest.mark.parametrize("devices", ["dummy", "with a plug-in runtime"])
@pytest.mark.parametrize("fork", ["os.fork", "multiprocessing"])
def test_a_forked_child_exits_cleanly_and_builds_an_engine_of_its_own(fork, devices):
    extra = {}
    if devices != "dummy":
        # The RKNN plug-in over its stand-in finds one simulated NPU: its
        # runtime runs a handler thread in the parent, which no child has.
        extra = dict(KZ_PLUGIN_SYSROOT=str(DETECTION / "simulated_host"), KZ_STANDIN_RKNN_MODEL_DIR=str(DETECTION))
    done = subprocess.run([sys.executable, "-c", SCRIPT, fork], env=script_environment(**extra),
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    expected = list(range(6))
    assert report["exit only"] == [None, 0]
    assert report["new runtime"] == [expected, 0]
    assert report["inherited runtime"] == [expected, 0]
    assert report["parent"] == expected
    if devices != "dummy":
        assert "RKNN/RK3588" in report["devices"]
