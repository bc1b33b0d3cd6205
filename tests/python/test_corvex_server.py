"""Corvex.Server: construction, and a TCP or HTTP task server started, waited
for and stopped from Python, seen from a framing client and from urllib."""

import gc
import http.client
import json
import os
import pathlib
import socket
import subprocess
import sys
import threading
import urllib.request

import pytest

import Corvex
from conftest import MODULE_DIR
from corvex_support import interrupted_run
from task_server_support import command, connect, dummy_model, free_port, listening, zoo_with_model, zoo_write

DEFAULT_PORT = 8778

PROTOCOLS = [
    "asio",
    "http",
]


@pytest.fixture(autouse=True)
def loopback_only(monkeypatch):
    monkeypatch.setenv("KZ_SERVER_BIND_ADDRESS", "127.0.0.1")


@pytest.fixture
def zoo(tmp_path):
    return zoo_with_model(tmp_path / "zoo")


class Client:
    """One connection to a server, kept open from call to call."""

    def __init__(self, protocol, port):
        self.protocol = protocol
        if protocol == "http":
            self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        else:
            self.connection = connect(port)

    def _http(self, method, path):
        self.connection.request(method, path)
        reply = self.connection.getresponse()
        assert reply.status == 200
        return json.loads(reply.read())

    def models(self):
        if self.protocol == "http":
            return sorted(self._http("GET", "/v1/modelzoo"))
        return sorted(model["name"] for model in command(self.connection, {"op": "modelzoo"})["modelzoo"])

    def shutdown(self):
        if self.protocol == "http":
            assert self._http("POST", "/v1/shutdown") is None
        else:
            assert command(self.connection, {"op": "shutdown"})["success"] is True

    def close(self):
        self.connection.close()


def models_served(protocol, port):
    """The model names a new client gets from the server at port."""
    if protocol == "http":
        with urllib.request.urlopen("http://127.0.0.1:%d/v1/modelzoo" % port, timeout=30) as reply:
            return sorted(json.load(reply))
    client = Client(protocol, port)
    try:
        return client.models()
    finally:
        client.close()


def listening_ports():
    """The TCP ports this process listens on (its sockets in /proc)."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for line in pathlib.Path("/proc/self/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[3] == "0A" and fields[9] in inodes:  # state LISTEN
            ports.add(int(fields[1].split(":")[1], 16))
    return ports


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("args", [(), (-1,), (-5, "", "asio")])
def test_the_default_port_is_8778_and_the_default_zoo_the_working_directory(args, zoo, monkeypatch):
    if listening(DEFAULT_PORT):
        pytest.skip("port %d is in use on this machine" % DEFAULT_PORT)
    monkeypatch.chdir(zoo)
    with Corvex.Server(*args) as server:
        server.start()
        assert models_served("asio", DEFAULT_PORT) == ["echo"]
    assert not listening(DEFAULT_PORT)


def test_port_0_lets_the_system_choose_a_port(zoo):
    before = listening_ports()
    with Corvex.Server(0, str(zoo)) as server:
        server.start()
        (port,) = listening_ports() - before
        assert port != DEFAULT_PORT
        assert models_served("asio", port) == ["echo"]


@pytest.mark.parametrize("protocol", ["HTTP", "tcp", "asio ", "Asio", " http", "websocket"])
def test_an_unknown_protocol_is_refused_by_name(protocol):
    with pytest.raises(RuntimeError) as raised:
        Corvex.Server(protocol=protocol)
    assert "Unknown server protocol specified: " + protocol in str(raised.value).splitlines()


@pytest.mark.parametrize("kwargs", [
    {"tcp_port": "8778"}, {"tcp_port": 2**31}, {"tcp_port": -2**31 - 1}, {"tcp_port": 1.5},
    {"model_zoo_dir": 3}, {"model_zoo_dir": b"zoo"}, {"protocol": None}, {"protocol": b"asio"},
])
def test_arguments_of_the_wrong_type_are_refused(kwargs):
    with pytest.raises(TypeError):
        Corvex.Server(**kwargs)


@pytest.mark.parametrize("protocol", ["", "asio", "http"])
def test_construction_and_release_without_start_open_nothing(protocol, zoo):
    port = free_port()
    with Corvex.Server(port, str(zoo), protocol) as server:
        assert not server.is_running()
        assert not listening(port)
    del server
    gc.collect()
    assert not listening(port)


def test_stop_and_wait_before_start_do_nothing():
    server = Corvex.Server(free_port())
    server.stop(do_wait=False)
    server.stop()
    server.wait()
    assert not server.is_running()


# ---------------------------------------------------------------- running

@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_start_serves_until_stop_and_a_second_start_keeps_the_running_server(protocol, zoo):
    port = free_port()
    server = Corvex.Server(port, str(zoo), protocol)
    server.start()
    assert server.is_running()
    client = Client(protocol, port)
    try:
        assert client.models() == ["echo"]
        server.start()
        # The connection of before still talks to the same server.
        assert client.models() == ["echo"]
    finally:
        client.close()
    server.stop()
    assert not server.is_running()
    assert not listening(port)
    # A stopped object starts a new server.
    server.start()
    assert models_served(protocol, port) == ["echo"]
    server.stop()
    assert not listening(port)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_stop_without_waiting_then_wait(protocol, zoo):
    port = free_port()
    server = Corvex.Server(port, str(zoo), protocol)
    server.start()
    server.stop(do_wait=False)
    server.wait()
    assert not server.is_running()
    assert not listening(port)
    server.stop()  # nothing left to stop
    server.start()
    assert models_served(protocol, port) == ["echo"]
    server.stop()


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_wait_lets_another_thread_stop_the_server(protocol, zoo):
    port = free_port()
    server = Corvex.Server(port, str(zoo), protocol)
    server.start()
    seen = []

    def stopper():
        # Runs only while the main thread waits without the interpreter lock.
        seen.append(server.is_running())
        server.stop(do_wait=False)

    timer = threading.Timer(0.2, stopper)
    timer.start()
    server.wait()
    timer.join()
    assert seen == [True]
    assert not server.is_running()
    assert not listening(port)


def test_threads_that_wait_and_stop_at_once_all_return(zoo):
    port = free_port()
    server = Corvex.Server(port, str(zoo))
    server.start()
    errors = []

    def call(method, *args):
        try:
            method(*args)
        except Exception as error:  # reported below, with the thread's call
            errors.append((method.__name__, error))

    threads = [threading.Thread(target=call, args=(server.wait,)) for _ in range(3)]
    threads += [threading.Thread(target=call, args=(server.stop, do_wait)) for do_wait in (True, False, True)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    server.stop()
    assert not server.is_running()
    assert not listening(port)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_wait_returns_once_a_client_shuts_the_server_down(protocol, zoo):
    port = free_port()
    server = Corvex.Server(port, str(zoo), protocol)
    server.start()
    client = Client(protocol, port)
    try:
        client.shutdown()
    finally:
        client.close()
    server.wait()
    assert not server.is_running()
    server.stop()
    server.start()
    assert models_served(protocol, port) == ["echo"]
    server.stop()


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_leaving_a_with_block_stops_the_server_and_passes_the_exception_on(protocol, zoo):
    port = free_port()
    server = Corvex.Server(port, str(zoo), protocol)
    with pytest.raises(ValueError, match="from the body"):
        with server as entered:
            assert entered is server
            server.start()
            assert models_served(protocol, port) == ["echo"]
            raise ValueError("from the body")
    assert not server.is_running()
    assert not listening(port)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_releasing_a_started_server_stops_it(protocol, zoo):
    port = free_port()
    server = Corvex.Server(port, str(zoo), protocol)
    server.start()
    assert listening(port)
    del server
    gc.collect()
    assert not listening(port)


# ---------------------------------------------------------------- failures

@pytest.mark.parametrize("protocol, text", [
    ("asio", "Address already in use"),
    ("http", "Address already in use"),
])
def test_a_port_in_use_makes_start_raise_at_once(protocol, text, zoo):
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        server = Corvex.Server(port, str(zoo), protocol)
        with pytest.raises(RuntimeError, match=text):
            server.start()
        assert not server.is_running()
        server.wait()
        server.stop()
    # The object stays usable once the port is free.
    server.start()
    assert models_served(protocol, port) == ["echo"]
    server.stop()


@pytest.mark.parametrize("port, zoo_dir, text", [
    (70000, None, "port 70000 is outside the range 0..65535"),
    (0, "/nonexistent/zoo", "cannot open directory: No such file or directory"),
    (0, "/dev/null", "cannot open directory: Not a directory"),
])
def test_an_error_while_building_the_server_comes_from_start(port, zoo_dir, text, zoo):
    server = Corvex.Server(port, zoo_dir or str(zoo))
    before = listening_ports()
    with pytest.raises(RuntimeError, match=text):
        server.start()
    assert not server.is_running()
    assert listening_ports() == before
    server.wait()
    server.stop()


# ---------------------------------------------------------------- the process around it

SCRIPT = """
import os, sys, threading
sys.path.insert(0, {module_dir!r})
import Corvex
server = Corvex.Server({port}, {zoo!r})
server.start()
assert server.is_running()
{ending}
print("end of script", flush=True)
"""

ENDINGS = {
    "held by a global": "",
    "held by a cycle": "cycle = [server]; cycle.append(cycle); del server",
    "waited for by a daemon thread": "threading.Thread(target=server.wait, daemon=True).start()",
    "stopped without waiting": "server.stop(do_wait=False)",
    # The child finalises its copy of the object; the server runs in the parent only.
    "inherited by a forked child": "pid = os.fork()\n"
                                   "if pid == 0:\n"
                                   "    server.stop(); server.wait(); del server; sys.exit(0)\n"
                                   "assert os.waitpid(pid, 0)[1] == 0\n"
                                   "assert server.is_running()",
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_a_script_that_exits_with_a_server_running_ends_with_status_0(ending, zoo, tmp_path):
    port = free_port()
    script = tmp_path / "script.py"
    script.write_text(SCRIPT.format(module_dir=str(MODULE_DIR), port=port, zoo=str(zoo), ending=ending))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("end of script\n")
    assert not listening(port)


INTERRUPTED_WAIT = """
import sys, threading
sys.path.insert(0, {module_dir!r})
import Corvex
server = Corvex.Server({port})
server.start()
# Should the interrupt never arrive, the wait still ends.
timer = threading.Timer(60, server.stop, kwargs={{"do_wait": False}})
timer.start()
try:
    print("waiting", flush=True)
    server.wait()
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted", server.is_running())
timer.cancel()
server.stop()
"""


def test_ctrl_c_ends_a_wait_for_a_serving_server(tmp_path):
    port = free_port()
    script = tmp_path / "script.py"
    script.write_text(INTERRUPTED_WAIT.format(module_dir=str(MODULE_DIR), port=port))
    # Into wait, most likely; an earlier interrupt gives the same output.
    status, out, err, _ = interrupted_run([sys.executable, str(script)], settle_s=0.3)
    assert status == 0, err
    assert out == "interrupted True\n"


INTERRUPTED_STOP = """
import os, sys, time
sys.path.insert(0, {module_dir!r})
import Corvex
import Tessaro
server = Corvex.Server({port}, {zoo!r})
server.start()
# Four frames of 5 s in flight: stopping waits 20 s for them.
model = Tessaro.AIModelAsync("127.0.0.1:{port}", "slow", frame_queue_depth=4)
model.observe_output_stream(lambda result, info: None)
model.start_run()
for n in range(4):
    model.predict(b"1", str(n))
time.sleep(2)  # the server reads them
outcome = "not interrupted"
try:
    print("waiting", flush=True)
    if {way!r} == "stop":
        server.stop()
    else:
        with server:
            pass
except KeyboardInterrupt:
    outcome = "interrupted"
print(outcome, flush=True)
os._exit(0)  # the frames in flight would still take their time
"""


@pytest.mark.parametrize("way", ["stop", "with"])
def test_ctrl_c_ends_the_wait_of_a_stopping_server_for_its_frames_in_flight(way, tmp_path):
    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"slow": dummy_model(SimulateTime_ms=5000)})
    port = free_port()
    script = tmp_path / "script.py"
    script.write_text(INTERRUPTED_STOP.format(module_dir=str(MODULE_DIR), port=port, zoo=str(zoo), way=way))
    # The script leaves with os._exit while its client's threads still run: no leak to report.
    env = dict(os.environ, TSAN_OPTIONS=(os.environ.get("TSAN_OPTIONS", "") + " report_thread_leaks=0").strip())
    status, out, err, elapsed = interrupted_run([sys.executable, str(script)], env=env)
    assert status == 0, err
    assert out == "interrupted\n"
    # The wait lets signals through every 100 ms; without that it lasts until the frames end.
    assert elapsed < 10, elapsed
