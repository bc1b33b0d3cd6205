"""The TCP task server program and its file descriptors: run out of them by
idle peers, it accepts again once they leave, and SIGTERM stops it while they
stay; connections that end give theirs back without a new one coming. And a
process serving both protocols under a low descriptor limit: one address
cannot take every descriptor, another is still served."""

import http.client
import json
import os
import pathlib
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import time

from conftest import MODULE_DIR
from task_server_support import DUMMY_MODEL, command, connect, free_port, running_server, zoo_with_model

DESCRIPTOR_LIMIT = 64
PEERS = 80
_SLEEP = json.dumps({"op": "sleep", "VERSION": 4}).encode()
SLEEP_REQUEST = struct.pack(">I", len(_SLEEP)) + _SLEEP


def limited_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


def server_start(build_dir, zoo):
    program = build_dir / "tests" / "server_program" / "kz_test_task_server"
    env = dict(os.environ, KZ_SERVER_BIND_ADDRESS="127.0.0.1")
    process = subprocess.Popen(
        [str(program), "0", str(zoo)], stdout=subprocess.PIPE, env=env, text=True, preexec_fn=limited_descriptors
    )
    line = process.stdout.readline()
    assert line.startswith("listening "), line
    process.port = int(line.split()[1])
    return process


def peers_open(port):
    """PEERS connections that each send one request; the number answered
    within a few seconds (the rest wait unaccepted, or were closed)."""
    peers = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(PEERS)]
    for peer in peers:
        peer.sendall(SLEEP_REQUEST)
    waiting = set(peers)
    answered = 0
    end = time.monotonic() + 5
    while waiting and time.monotonic() < end:
        readable, _, _ = select.select(list(waiting), [], [], max(0.0, end - time.monotonic()))
        for peer in readable:
            waiting.discard(peer)
            try:
                answered += 1 if peer.recv(4096) else 0
            except OSError:
                pass
    return peers, answered


def test_out_of_descriptors_the_server_recovers_and_stops(build_dir, tmp_path):
    process = server_start(build_dir, zoo_with_model(tmp_path / "zoo"))
    try:
        peers, answered = peers_open(process.port)
        assert 0 < answered < PEERS, "the descriptor limit was not reached"
        for peer in peers:
            peer.close()

        # Once the peers have left, connections are accepted again.
        answer = None
        end = time.monotonic() + 30
        while answer is None and time.monotonic() < end:
            try:
                with connect(process.port) as sock:
                    sock.settimeout(5)
                    answer = command(sock, {"op": "sleep"})
            except (OSError, EOFError):
                time.sleep(0.2)
        assert answer == {"VERSION": 4, "success": True}

        # Out of descriptors again, SIGTERM still stops the server.
        peers, answered = peers_open(process.port)
        assert answered < PEERS
        process.send_signal(signal.SIGTERM)
        try:
            status = process.wait(timeout=20)
        finally:
            for peer in peers:
                peer.close()
        assert status == 0
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(timeout=30)
        process.stdout.close()


def test_a_zoo_deeper_than_the_descriptor_limit_is_served(build_dir, tmp_path):
    """A chain of 400 nested folders, far more than the 64 descriptors the
    server may hold: it starts and lists the models at the top and the bottom."""
    zoo = zoo_with_model(tmp_path / "zoo", "top")
    deepest = zoo.joinpath(*["d"] * 400)
    deepest.mkdir(parents=True)
    (deepest / "bottom.json").write_text(json.dumps(DUMMY_MODEL))
    process = server_start(build_dir, zoo)
    try:
        with connect(process.port) as sock:
            listed = command(sock, {"op": "modelzoo"})
        assert sorted(model["name"] for model in listed["modelzoo"]) == ["bottom", "top"]
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=30) == 0
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(timeout=30)
        process.stdout.close()


def descriptor_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_ended_connections_give_their_descriptors_back(build_dir, tmp_path):
    clients = 200
    env = {"KZ_SERVER_MAX_CONNECTIONS": "1024", "KZ_SERVER_MAX_CONNECTIONS_PER_PEER": "1024"}
    with running_server(build_dir, zoo_with_model(tmp_path / "zoo"), env=env) as process:
        with connect(process.port) as sock:
            assert command(sock, {"op": "sleep"})["success"] is True
        baseline = descriptor_count(process.pid)
        # All open at once, each served, then all gone, and nobody comes after.
        socks = [connect(process.port) for _ in range(clients)]
        for sock in socks:
            assert command(sock, {"op": "sleep"})["success"] is True
        assert descriptor_count(process.pid) >= baseline + clients
        for sock in socks:
            sock.close()
        # A little slack for descriptors the server opens on its own.
        deadline = time.monotonic() + 30
        while descriptor_count(process.pid) > baseline + 5:
            assert time.monotonic() < deadline, (
                f"{descriptor_count(process.pid) - baseline} descriptors of ended connections are still held"
            )
            time.sleep(0.1)


LOW_DESCRIPTOR_LIMIT = 256
FLOOD = 250

SERVE_BOTH = """
import sys
sys.path.insert(0, {module_dir!r})
import Corvex
tcp = Corvex.Server({tcp_port}, {zoo!r}, "asio")
http = Corvex.Server({http_port}, {zoo!r}, "http")
tcp.start()
http.start()
print("serving", flush=True)
sys.stdin.read()
"""


def low_descriptor_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LOW_DESCRIPTOR_LIMIT, LOW_DESCRIPTOR_LIMIT))


def flood(port, count):
    """count idle connections from 127.0.0.1 (kept, also those the server
    closed at once)."""
    return [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(count)]


def test_one_address_cannot_take_every_descriptor_of_a_process_serving_both_protocols(tmp_path):
    zoo = zoo_with_model(tmp_path / "zoo")
    tcp_port, http_port = free_port(), free_port()
    script = tmp_path / "serve_both.py"
    script.write_text(SERVE_BOTH.format(module_dir=str(MODULE_DIR), tcp_port=tcp_port, http_port=http_port, zoo=str(zoo)))
    home = pathlib.Path(os.environ["HOME"])  # fresh for each test
    env = dict(os.environ, KZ_SERVER_BIND_ADDRESS="127.0.0.1", KZ_SERVER_REQUEST_TIMEOUT_S="120")
    log = tmp_path / "stderr.txt"
    with open(log, "w") as stderr:
        process = subprocess.Popen(
            [sys.executable, str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
            text=True, env=env, preexec_fn=low_descriptor_limit,
        )
    flooding = []
    try:
        assert process.stdout.readline() == "serving\n"
        # Each protocol's flood alone asks more descriptors than the process may open.
        flooding = flood(tcp_port, FLOOD) + flood(http_port, FLOOD)

        # Behind the flood in each server's line, another address is served.
        with socket.create_connection(("127.0.0.1", tcp_port), timeout=30, source_address=("127.0.0.2", 0)) as sock:
            assert command(sock, {"op": "sleep"}) == {"VERSION": 4, "success": True}
        other = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30, source_address=("127.0.0.2", 0))
        try:
            other.request("GET", "/v1/modelzoo")
            answer = other.getresponse()
            assert answer.status == 200
            assert "echo" in json.loads(answer.read())
        finally:
            other.close()
    finally:
        for sock in flooding:
            sock.close()
        process.stdin.close()
        try:
            process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
    stderr = log.read_text()
    assert process.returncode == 0, stderr
    # What was lowered is in the process's log, once for each server.
    logged = "".join(path.read_text(errors="replace") for path in home.rglob("*") if path.is_file())
    for server in ("ASIO AI server", "HTTP AI server"):
        assert logged.count(server + ": connection limits lowered") == 1, logged


SERVE_THEN_EXHAUST = """
import sys
sys.path.insert(0, {module_dir!r})
import Corvex
tcp = Corvex.Server({tcp_port}, {zoo!r}, "asio")
tcp.start()
# The rest of the process takes every descriptor left.
held = []
try:
    while True:
        held.append(open("/dev/null"))
except OSError:
    pass
print("exhausted", flush=True)
sys.stdin.read()
"""


def cpu_seconds(pid):
    """User and system time the process has used."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors_the_accept_loop_pauses_instead_of_spinning(tmp_path):
    zoo = zoo_with_model(tmp_path / "zoo")
    tcp_port = free_port()
    script = tmp_path / "serve_then_exhaust.py"
    script.write_text(SERVE_THEN_EXHAUST.format(module_dir=str(MODULE_DIR), tcp_port=tcp_port, zoo=str(zoo)))
    env = dict(os.environ, KZ_SERVER_BIND_ADDRESS="127.0.0.1")
    with open(tmp_path / "stderr.txt", "w") as stderr:
        process = subprocess.Popen(
            [sys.executable, str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
            text=True, env=env, preexec_fn=low_descriptor_limit,
        )
    try:
        assert process.stdout.readline() == "exhausted\n"
        # A connection the server cannot accept stays pending, its listening
        # socket ready all along.
        with socket.create_connection(("127.0.0.1", tcp_port), timeout=30):
            time.sleep(0.5)
            before = cpu_seconds(process.pid)
            time.sleep(2)
            used = cpu_seconds(process.pid) - before
        # Spinning takes most of a CPU over those 2 s; pausing next to nothing.
        assert used < 0.5, f"{used:.2f} s of CPU in 2 s while out of descriptors"
    finally:
        process.stdin.close()
        try:
            process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
