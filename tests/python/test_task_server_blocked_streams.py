"""TCP streams whose frames in flight are at the model's queue depth when
their client goes or the server stops: the connection is given up, its place
is free for another client, and SIGTERM ends the server promptly."""

import json
import signal
import socket
import struct
import threading
import time

from task_server_support import (
    command, connect, dummy_model, receive, send, server_program_end, server_program_start, zoo_write
)

STREAM = json.dumps({"op": "stream", "name": "slow", "VERSION": 4}).encode()
DEPTH = 8


def slow_zoo(directory):
    zoo_write(directory, {"slow": dummy_model(SimulateTime_ms=200, FrameQueueDepth=DEPTH)})
    return directory


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def reading_stream(port, frames):
    """A stream that sends frames while a thread of its own reads every result."""
    sock = connect(port)
    send(sock, STREAM)

    def read_all():
        try:
            while True:
                receive(sock)
        except (OSError, EOFError):
            pass

    threading.Thread(target=read_all, daemon=True).start()
    threading.Thread(target=lambda: [send(sock, json.dumps(i).encode()) for i in range(frames)],
                     daemon=True).start()
    return sock


def test_clients_that_leave_with_frames_queued_free_their_places(build_dir, tmp_path):
    server = server_program_start(build_dir, slow_zoo(tmp_path / "zoo"), env={"KZ_SERVER_MAX_CONNECTIONS": "4",
                                                                        "KZ_SERVER_MAX_CONNECTIONS_PER_PEER": "4"})
    # Keeps the device busy, so the frames of the clients below are still
    # queued, not running, when they leave.
    busy = reading_stream(server.port, 1000)
    try:
        time.sleep(1)
        for _ in range(3):
            sock = connect(server.port)
            send(sock, STREAM)
            for index in range(3 * DEPTH):
                send(sock, json.dumps(index).encode())
            time.sleep(0.05)
            reset(sock)
        # Each connection's reader waited for a place that its dropped
        # frames never give back; once it sees its client gone it ends.
        deadline = time.monotonic() + 20
        while True:
            try:
                with connect(server.port) as sock:
                    sock.settimeout(5)
                    assert command(sock, {"op": "modelzoo"})["success"] is True
                break
            except (OSError, EOFError, struct.error):
                assert time.monotonic() < deadline, "the places of clients that left were never freed"
                time.sleep(0.5)
    finally:
        busy.close()
        server_program_end(server)


def test_sigterm_ends_a_server_whose_streams_wait_for_places(build_dir, tmp_path):
    server = server_program_start(build_dir, slow_zoo(tmp_path / "zoo"))
    streams = [reading_stream(server.port, 200) for _ in range(4)]
    try:
        time.sleep(2)  # every stream has its frames in flight at the depth
        server.send_signal(signal.SIGTERM)
        start = time.monotonic()
        while server.poll() is None and time.monotonic() - start < 30:
            time.sleep(0.1)
        assert server.poll() is not None, "SIGTERM did not end the server"
        # The drain grace and the frames already on the device, with margin
        # for a loaded machine; a server that never stops fails above.
        assert time.monotonic() - start < 20
    finally:
        for sock in streams:
            sock.close()
        server_program_end(server)
