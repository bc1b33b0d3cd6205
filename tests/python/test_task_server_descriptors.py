"""The TCP task server program and its file descriptors: run out of them by
idle peers, it accepts again once they leave, and SIGTERM stops it while they
stay; connections that end give theirs back without a new one coming."""

import json
import os
import resource
import select
import signal
import socket
import struct
import subprocess
import time

from task_server_support import command, connect, running_server, zoo_with_model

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
