"""Requests the TCP client writes to a server that takes none of them (it
accepts and never reads): a control request or a stream's opening request too
large for the socket buffers fails once the server has taken nothing for the
connection time-out, instead of waiting for ever, and Ctrl-C ends the wait."""

import pathlib
import subprocess
import sys
import threading

import pytest

import Tessaro
from corvex_support import interrupted_run, script_environment

STAND_IN = pathlib.Path(__file__).with_name("tessaro_stand_in.py")

# Far more than the socket buffers of both ends hold.
LARGE = 32 << 20


@pytest.fixture
def deaf_server():
    """A peer that accepts connections and never reads from them: its address, as host:port."""
    process = subprocess.Popen([sys.executable, str(STAND_IN), "never-read"], stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("listening "), line
        yield "127.0.0.1:" + line.split()[1]
    finally:
        process.kill()
        process.wait(timeout=30)
        process.stdout.close()


def outcome_within(call, seconds=120):
    """What call raised ("error"), or returned ("value"), on a thread of its own; fails when it
    still runs after the given seconds (a hang guard only)."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except Exception as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the request is still being written"
    return outcome


def ai_model_stream(address):
    # The stream opens with the first frame; its opening request names the model.
    Tessaro.AIModel(address, "m" * LARGE, connection_timeout_ms=1000).predict(b"0")


def ai_model_async_stream(address):
    model = Tessaro.AIModelAsync(address, "m" * LARGE, connection_timeout_ms=1000)
    model.observe_output_stream(lambda result, info: None)
    model.start_run()


REQUESTS = {
    "AIModel stream request": (ai_model_stream, 1000),
    "AIModelAsync stream request": (ai_model_async_stream, 1000),
    # Control requests use the default connection time-out.
    "control request": (lambda address: Tessaro.dev_ctrl(address, {"req_type": "info", "pad": "x" * LARGE}), 10000),
}


@pytest.mark.parametrize("case", list(REQUESTS))
def test_a_request_the_server_never_takes_fails_after_the_connection_timeout(deaf_server, case):
    request, timeout_ms = REQUESTS[case]
    outcome = outcome_within(lambda: request(deaf_server))
    assert isinstance(outcome.get("error"), RuntimeError), outcome
    assert f"Timeout {timeout_ms} ms waiting for AI server '{deaf_server}' to take a request" in str(outcome["error"])


CONTROL_SCRIPT = r'''
import sys

import Tessaro

address, size = sys.argv[1], int(sys.argv[2])
outcome = "not interrupted"
try:
    print("waiting", flush=True)
    Tessaro.dev_ctrl(address, {"req_type": "info", "pad": "x" * size})
except KeyboardInterrupt:
    outcome = "interrupted"
except RuntimeError as error:
    outcome = "failed: " + str(error)[:300]
print(outcome, flush=True)
'''


def test_ctrl_c_ends_the_write_of_a_request_the_server_never_takes(deaf_server):
    status, out, err, _ = interrupted_run([sys.executable, "-c", CONTROL_SCRIPT, deaf_server, str(LARGE)],
                                          env=script_environment())
    assert status == 0, err[-3000:]
    # A write that Ctrl-C did not end would last the connection time-out
    # (10 s) and fail with "Timeout 10000 ms waiting for AI server ...".
    # What ended the call tells, not the clock: the request's conversion
    # alone can take seconds on a loaded machine or under a sanitizer.
    assert out == "interrupted\n"
