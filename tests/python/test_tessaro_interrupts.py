"""Ctrl-C (SIGINT) ends every network wait of Tessaro within moments, however
long the server takes: a prediction waiting for its result or for room in the
frame queue, stop_run waiting for the results in flight, and a control call
waiting for its reply. Afterwards the model object is usable or closed."""

import pathlib
import subprocess
import sys

import pytest

from corvex_support import interrupted_run, script_environment
from task_server_support import dummy_model, running_server, zoo_write
from tessaro_support import address_of

STAND_IN = pathlib.Path(__file__).with_name("tessaro_stand_in.py")

SCRIPT = r'''
import gc
import os
import sys

import Tessaro

way, address = sys.argv[1], sys.argv[2]
if way == "AIModel.predict":
    model = Tessaro.AIModel(address, "slow")
elif way != "system_info":
    # Each frame takes a minute on the server; the stream keeps one in flight.
    model = Tessaro.AIModelAsync(address, "slow", frame_queue_depth=1)
    model.observe_output_stream(lambda result, info: None)
    model.start_run()
    model.predict(b"0", "0")
outcome = "not interrupted"
try:
    print("waiting", flush=True)
    if way == "AIModel.predict":
        model.predict(b"0")
    elif way == "AIModelAsync.predict":
        model.predict(b"1", "1")  # waits for room
    elif way == "AIModelAsync.stop_run":
        model.stop_run()
    else:
        Tessaro.system_info(address)
except KeyboardInterrupt:
    outcome = "interrupted"
if way == "AIModel.predict":
    # Closed with its frame in flight: releasing it waits for nothing.
    del model
    gc.collect()
    print(outcome, "released", flush=True)
elif way == "system_info":
    print(outcome, "-", flush=True)
else:
    # Still streaming: the frame in flight is due, the interrupted one was never sent.
    print(outcome, model.get_outstanding_results_count(), flush=True)
    os._exit(0)  # the frame in flight would still take its time
'''


@pytest.fixture
def slow_server(build_dir, tmp_path, request):
    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"slow": dummy_model(SimulateTime_ms=60000)})
    with running_server(build_dir, zoo, request.param) as process:
        yield address_of(request.param, process.port)


@pytest.fixture
def silent_peer():
    """A peer that takes requests and never answers (over TCP or HTTP alike)."""
    process = subprocess.Popen([sys.executable, str(STAND_IN), "answer-on-signal", "00"], stdout=subprocess.PIPE,
                               text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("listening "), line
        yield int(line.split()[1])
    finally:
        process.kill()
        process.wait()
        process.stdout.close()


def script_interrupted(way, address):
    """Runs the script and interrupts its wait; its output's words, and the seconds from the signal to its end."""
    status, out, err, elapsed = interrupted_run([sys.executable, "-c", SCRIPT, way, address],
                                                env=script_environment())
    assert status == 0, err
    return out.split(), elapsed


@pytest.mark.parametrize("slow_server", ["asio", "http"], indirect=True)
@pytest.mark.parametrize("way, state", [
    ("AIModel.predict", "released"),
    ("AIModelAsync.predict", "1"),
    ("AIModelAsync.stop_run", "1"),
])
def test_ctrl_c_ends_a_model_wait_promptly(slow_server, way, state):
    (outcome, state_seen), elapsed = script_interrupted(way, slow_server)
    assert (outcome, state_seen) == ("interrupted", state)
    # The waits let signals through every 100 ms; without that they last a minute.
    assert elapsed < 5, elapsed


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_ctrl_c_ends_the_wait_for_a_control_reply_promptly(silent_peer, protocol):
    (outcome, _), elapsed = script_interrupted("system_info", address_of(protocol, silent_peer))
    assert outcome == "interrupted"
    # Without that the wait lasts the connection time-out (10 s), over HTTP up to three times.
    assert elapsed < 5, elapsed
