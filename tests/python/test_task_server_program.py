"""The stand-alone TCP task server program (tests/server_program) driven from
Python as the client module will drive it: framed JSON commands, a DUMMY
stream whose MessagePack results come back in frame order, and shutdown."""

import json
import socket
import struct

import msgpack
import pytest

from task_server_support import DUMMY_MODEL, server_program_end, server_program_start, zoo_model_write


def send(sock, payload):
    sock.sendall(struct.pack(">I", len(payload)) + payload)


def receive_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def receive(sock):
    (length,) = struct.unpack(">I", receive_exactly(sock, 4))
    return receive_exactly(sock, length)


def command(sock, request):
    send(sock, json.dumps(dict(request, VERSION=4)).encode())
    return json.loads(receive(sock))


@pytest.fixture
def server(build_dir, tmp_path):
    zoo = tmp_path / "zoo"
    zoo_model_write(zoo, "echo", DUMMY_MODEL)
    process = server_program_start(build_dir, zoo)
    yield process
    server_program_end(process)


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def test_stream_results_come_back_in_frame_order(server):
    with connect(server.port) as sock:
        assert command(sock, {"op": "modelzoo"})["modelzoo"][0]["name"] == "echo"
    with connect(server.port) as sock:
        send(sock, json.dumps({"op": "stream", "name": "echo", "VERSION": 4}).encode())
        frames = [{"i": i, "text": "é" * (i % 7)} for i in range(200)]
        for frame in frames:
            send(sock, json.dumps(frame).encode())
        send(sock, b"")
        results = [msgpack.unpackb(receive(sock)) for _ in frames]
        assert results == frames
        assert sock.recv(1) == b""


def test_plain_shutdown_ends_the_program(server):
    with connect(server.port) as sock:
        assert command(sock, {"op": "shutdown"}) == {"VERSION": 4, "success": True}
    assert server.wait(timeout=30) == 0
    assert server.stdout.readline() == "stopped\n"


def test_forced_shutdown_exits_with_the_requested_code(server):
    with connect(server.port) as sock:
        send(sock, json.dumps({"op": "shutdown", "force_shutdown": True, "exit_code": 5, "VERSION": 4}).encode())
        assert sock.recv(1) == b""
    assert server.wait(timeout=30) == 5
