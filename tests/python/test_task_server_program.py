"""The stand-alone TCP task server program (tests/server_program) driven from
Python as the client module will drive it: framed JSON commands, a DUMMY
stream whose MessagePack results come back in frame order, and shutdown."""

import json

import msgpack
import pytest

from task_server_support import command, connect, dummy_model, receive, running_server, send, zoo_write


@pytest.fixture
def server(build_dir, tmp_path):
    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"echo": dummy_model()})
    with running_server(build_dir, zoo) as process:
        yield process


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
