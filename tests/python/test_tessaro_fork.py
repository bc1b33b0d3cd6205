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


SCAN_SCRIPT = r'''
import json
import os
import resource
import select
import socket
import sys
import threading

import Tessaro
from fork_support import os_fork as fork

scan_running = sys.argv[1] == "scan running"
# Never accepts: a probe's connection completes in the backlog, and its ping is never answered.
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(16)
target = "127.0.0.1:%d" % silent.getsockname()[1]
outcome = {}


def parent_scan():
    try:
        outcome["parent"] = [[host, int(status)] for host, status in Tessaro.detect_subnet_servers(target, "255.255.255.255")]
    except RuntimeError as error:
        outcome["parent"] = str(error)


scan = threading.Thread(target=parent_scan, daemon=True)
if scan_running:
    scan.start()
    # The parent's probe is under way once its connection waits to be accepted.
    assert select.select([silent], [], [], 120)[0], "the parent's probe never connected"


def child_scan():
    # Fewer descriptors left than one probe's client needs: the probe runs short and is tried alone.
    limit = len(os.listdir("/proc/self/fd")) - 1 + 4
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    try:
        return {"found": [[host, int(status)] for host, status in Tessaro.detect_subnet_servers(target, "255.255.255.255")]}
    except RuntimeError as error:
        return {"error": str(error)}


report = {"child": fork(child_scan)}
# Closing the listener resets the connection it never accepted: the parent's probe ends.
silent.close()
if scan_running:
    scan.join(120)
    report["parent scan ended"] = not scan.is_alive()
print(json.dumps(report))
'''


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the thread sanitizer refuses new threads in a child forked from a threaded process")
@pytest.mark.parametrize("parent", ["scan running", "no scan"])
def test_a_child_forked_during_a_scan_that_cannot_finish_scans_as_if_it_had_never_forked(parent):
    done = subprocess.run([sys.executable, "-c", SCAN_SCRIPT, parent], env=script_environment(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout)
    answer, status = report["child"]
    # Its probe runs alone at once (its parent's probe is no probe of the child) and still cannot ask.
    assert status == 0, report
    assert "could not probe 127.0.0.1:" in answer.get("error", ""), report
    assert "even with no other probe running" in answer["error"], report
    if parent == "scan running":
        assert report["parent scan ended"], report
