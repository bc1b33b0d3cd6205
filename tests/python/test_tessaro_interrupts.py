"""Ctrl-C (SIGINT) ends every network wait of Tessaro within moments, however
long the server takes: a prediction waiting for its result or for room in the
frame queue, stop_run waiting for the results in flight, a control call
waiting for its reply, and a server scan. Afterwards the model object is
usable or closed."""

import concurrent.futures
import contextlib
import os
import pathlib
import socket
import subprocess
import sys

import pytest

from corvex_support import interrupted_run, script_environment
from task_server_support import dummy_model, free_port, running_server, zoo_write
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


CONTROL_SCRIPT = r'''
import sys

import Tessaro

way, address = sys.argv[1], sys.argv[2]
calls = {
    "get_modelzoo_list": lambda: Tessaro.get_modelzoo_list(address),
    "find_model": lambda: Tessaro.find_model(address, Tessaro.ModelQuery()),
    "dev_ctrl": lambda: Tessaro.dev_ctrl(address, {"req_type": "info", "dev_idx": 0}),
    "trace_manage": lambda: Tessaro.trace_manage(address, {"config_get": 1}),
    "zoo_manage": lambda: Tessaro.zoo_manage(address, {"rescan": 1}),
    "ping": lambda: Tessaro.ping(address),
    "shutdown": lambda: Tessaro.shutdown(address),
    "AIModel connecting": lambda: Tessaro.AIModel(address, "net").predict(b"0"),
    "AIModel with a model query": lambda: Tessaro.AIModel(address, Tessaro.ModelQuery()),
    "AIModelAsync.start_run": lambda: Tessaro.AIModelAsync(address, "net").start_run(),
    "AIModelAsync.label_dictionary": lambda: Tessaro.AIModelAsync(address, "net").label_dictionary(),
}
outcome = "not interrupted"
try:
    print("waiting", flush=True)
    calls[way]()
except KeyboardInterrupt:
    outcome = "interrupted"
except Exception as error:
    outcome = type(error).__name__
print(outcome, flush=True)
'''


# Every call that waits for the server's answer; over HTTP device control answers "not implemented"
# without asking the server, and a stream over TCP starts without waiting for one.
CONTROL_WAYS = ["get_modelzoo_list", "find_model", "trace_manage", "zoo_manage", "ping", "shutdown",
                "AIModel connecting", "AIModel with a model query", "AIModelAsync.label_dictionary"]


@pytest.mark.parametrize("protocol, way", [(protocol, way) for protocol in ["asio", "http"] for way in CONTROL_WAYS] +
                         [("asio", "dev_ctrl"), ("http", "AIModelAsync.start_run")])
def test_ctrl_c_ends_every_wait_for_a_server_that_does_not_answer(silent_peer, protocol, way):
    status, out, err, elapsed = interrupted_run(
        [sys.executable, "-c", CONTROL_SCRIPT, way, address_of(protocol, silent_peer)], env=script_environment())
    assert status == 0, err
    # Calls that turn a failure into an answer (ping, find_model) raise the interruption all the same.
    assert out == "interrupted\n", err
    # Without that the wait lasts the connection time-out (10 s), over HTTP up to three times.
    assert elapsed < 5, elapsed


SCAN_SCRIPT = r'''
import sys

import Tessaro

way, port = sys.argv[1], sys.argv[2]
outcome = "not interrupted"
try:
    print("waiting", flush=True)
    if way == "detect_subnet_servers":
        Tessaro.detect_subnet_servers("127.0.0.1:" + port, "255.255.240.0")
    elif way == "names that take long to resolve":
        Tessaro.detect_hostname_servers("kz-slow-host:" + port, 1, 3, 3)
    else:
        # "127.0.257" is 127.0.1.1: the numbers 1 to 4096 name the same 16 blocks of addresses.
        Tessaro.detect_hostname_servers("127.0.:" + port, 1, 4096, 1)
except KeyboardInterrupt:
    outcome = "interrupted"
print(outcome, flush=True)
'''

SILENT_BLOCKS = 16


@pytest.fixture
def silent_loopback_port():
    """One port on which 127.0.k.1 (k from 0 to 15) each take connections and never answer: the kernel
    completes them and nothing reads. Each probe of such a host waits out its 3 s time-out, and they fall
    into different windows of 255 probes, so a scan of 127.0.0.0/20 lasts most of a minute."""
    for _ in range(20):
        with contextlib.ExitStack() as listeners:
            first = listeners.enter_context(socket.socket())
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            try:
                for block in range(1, SILENT_BLOCKS):
                    listener = listeners.enter_context(socket.socket())
                    listener.bind(("127.0.%d.1" % block, port))
                    listener.listen(16)
            except OSError:
                continue  # the port is taken on another address: another one
            first.listen(16)
            yield port
            return
    pytest.fail("no port free on every address")


@pytest.mark.parametrize("way", ["detect_subnet_servers", "detect_hostname_servers"])
def test_ctrl_c_ends_a_server_scan_promptly(silent_loopback_port, way):
    status, out, err, elapsed = interrupted_run([sys.executable, "-c", SCAN_SCRIPT, way, str(silent_loopback_port)],
                                                env=script_environment())
    assert status == 0, err
    assert out.split() == ["interrupted"]
    # The scan's waits let signals through every 100 ms and its probes end at their next slice; without
    # that the scan runs on for most of a minute.
    assert elapsed < 10, elapsed


def test_ctrl_c_ends_a_server_scan_while_its_names_are_resolved(build_dir):
    # Each name takes a minute to resolve (a preloaded stand-in of a slow name server), and a probe
    # cannot be interrupted inside its look-up: the scan raises without waiting for its probes, which
    # end on their own.
    resolver = build_dir / "tests" / "libkz_slow_resolver.so"
    preload = " ".join(part for part in (os.environ.get("LD_PRELOAD", ""), str(resolver)) if part)
    environment = script_environment(LD_PRELOAD=preload, KZ_SLOW_RESOLVE_PREFIX="kz-slow-", KZ_SLOW_RESOLVE_S="60")
    status, out, err, elapsed = interrupted_run(
        [sys.executable, "-c", SCAN_SCRIPT, "names that take long to resolve", "8778"],
        env=environment)
    assert status == 0, err
    assert out.split() == ["interrupted"]
    assert elapsed < 10, elapsed


EXIT_SCAN_SCRIPT = r'''
import sys
import threading
import time

import Tessaro

way, port = sys.argv[1], sys.argv[2]


def scan(number):
    Tessaro.detect_hostname_servers("kz-slow-%d-host:%s" % (number, port), 1, 100, 3)


# Two more scans on daemon threads: many probes wait for their names.
for number in (1, 2):
    threading.Thread(target=scan, args=(number,), daemon=True).start()
if way == "daemon thread":
    threading.Thread(target=scan, args=(0,), daemon=True).start()
    time.sleep(0.5)
    print("end of script", flush=True)
else:
    try:
        print("waiting", flush=True)
        scan(0)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
'''


@pytest.mark.parametrize("way, last_words", [("Ctrl-C", "interrupted"), ("daemon thread", "end of script")])
def test_names_that_resolve_as_the_program_exits_touch_nothing_of_the_scan(build_dir, way, last_words):
    # Every name resolves to 127.0.0.1 as the process's exit begins, where nothing listens on the port:
    # a probe that went on from there would make a client and report its failure while the exit
    # destroys the module's objects, which crashed about one run in five. Twenty runs, four at a time.
    resolver = build_dir / "tests" / "libkz_slow_resolver.so"
    preload = " ".join(part for part in (os.environ.get("LD_PRELOAD", ""), str(resolver)) if part)
    environment = script_environment(LD_PRELOAD=preload, KZ_SLOW_RESOLVE_PREFIX="kz-slow-", KZ_SLOW_RESOLVE_S="60",
                                     KZ_SLOW_RESOLVE_UNTIL_EXIT="1", KZ_SLOW_RESOLVE_ANSWER="127.0.0.1")

    def run(_):
        command = [sys.executable, "-c", EXIT_SCAN_SCRIPT, way, str(free_port())]
        if way == "Ctrl-C":
            status, out, err, _ = interrupted_run(command, settle_s=0.5, env=environment)
            return status, out, err
        done = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout, done.stderr

    with concurrent.futures.ThreadPoolExecutor(4) as runs:
        for status, out, err in runs.map(run, range(20)):
            assert status == 0, err[-3000:]
            assert out.splitlines() == [last_words]
