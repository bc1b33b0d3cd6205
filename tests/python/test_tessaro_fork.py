"""A process forked while its Tessaro models hold sessions (a kept-alive
AIModel connection, a running AIModelAsync stream): the child exits cleanly,
makes sessions of its own, and the parent's sessions go on undisturbed."""

import json
import os
import subprocess
import sys

import pytest

from corvex_support import script_environment
from tessaro_support import address, server  # noqa: F401 (fixtures)

SCRIPT = r'''
import json
import sys

import Tessaro
from fork_support import os_fork as fork
from tessaro_support import ResultLog, frame

address = sys.argv[1]
single = Tessaro.AIModel(address, "echo")
assert single.predict(frame("parent 0")) == "parent 0"
log = ResultLog()
stream = Tessaro.AIModelAsync(address, "echo")
stream.observe_output_stream(log)
stream.start_run()
stream.predict(frame("parent 1"), "1")
log.wait_for(1)  # the stream's receive thread runs in the parent


def inherited_use():
    answers = [single.predict(frame("child 0"))]
    try:
        stream.predict(frame("child lost"), "lost")
    except RuntimeError as error:
        answers.append(str(error))
    child_log = ResultLog()
    stream.observe_output_stream(child_log)
    stream.start_run()
    stream.predict(frame("child 1"), "c1")
    stream.stop_run()
    answers.append(child_log.entries)
    return answers


report = {"exit only": fork(lambda: None), "inherited models": fork(inherited_use)}
stream.observe_output_stream(log)
report["parent"] = [single.predict(frame("parent 2"))]
stream.predict(frame("parent 3"), "3")
stream.stop_run()
report["parent"].append(log.entries)
print(json.dumps(report))
'''


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the thread sanitizer refuses new threads in a child forked from a threaded process")
def test_a_forked_child_leaves_inherited_sessions_alone(address):
    done = subprocess.run([sys.executable, "-c", SCRIPT, address], env=script_environment(),
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["exit only"] == [None, 0]
    assert report["inherited models"] == [["child 0", "No active model session", [["child 1", "c1"]]], 0]
    assert report["parent"] == ["parent 2", [["parent 1", "1"], ["parent 3", "3"]]]
