#!/usr/bin/python3
"""Server processor time per MiB of large frames, over TCP and over
HTTP/WebSocket, beside the floor: a bare C++ receiver (bench_frame_sink) that
reads length-prefixed frames into one reused buffer and answers each with a
few bytes. The task server is the test server program, each run in a process
of its own, over a DUMMY model that ignores its input ("SimulateParams": its
result is the model's document, a few hundred bytes).

For every frame size (64 KiB to 16 MiB) one client per server sends frames
one after another, each after the previous one's answer; the floor and the
servers take turns, five rounds of the size's volume each, and every row
gives the median processor time (user and system of every thread, from the
threads' own run times) and minor page faults of the serving process per MiB
of frames, with the ratio to the floor's. Processor time, not wall time: the
machine may be shared; taking turns spreads its load over all of them.

Usage: bench/server_large_frames.py [BUILD_DIR] [MIB_PER_SIZE] [asio|http ...]
       (defaults: build, 128, both protocols)
"""

import contextlib
import json
import os
import pathlib
import socket
import statistics
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
MIB_PER_SIZE = int(sys.argv[2]) if len(sys.argv) > 2 else 128
PROTOCOLS = sys.argv[3:] or ["asio", "http"]
SIZES = [64 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20]
MIN_FRAMES = 8
ROUNDS = 5
sys.path[:0] = [str(ROOT / "tests" / "python")]

from task_server_support import dummy_model, running_server, zoo_write  # noqa: E402

MASK = b"\x5a\xa5\x3c\xc3"


def process_usage(pid):
    """(processor seconds of every live thread, minor page faults) of a live
    process: the threads' own run times in nanoseconds, as the process's
    clock-tick counts are too coarse for the floor's few milliseconds."""
    seconds = 0.0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            seconds += int((task / "schedstat").read_text().split()[0]) / 1e9
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return seconds, int(fields[7])


def exactly(sock, count):
    parts = []
    while count > 0:
        chunk = sock.recv(min(count, 1 << 20))
        if not chunk:
            raise EOFError("connection closed")
        parts.append(chunk)
        count -= len(chunk)
    return b"".join(parts)


class FramedStream:
    """The TCP protocol: a "stream" command, then length-prefixed frames."""

    def __init__(self, port, model):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if model:
            self.send(json.dumps({"op": "stream", "name": model, "VERSION": 4}).encode())

    def send(self, payload):
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def frame(self, payload):
        self.send(payload)
        (length,) = struct.unpack(">I", exactly(self.sock, 4))
        return exactly(self.sock, length)

    def close(self):
        try:
            self.sock.sendall(struct.pack(">I", 0))
        finally:
            self.sock.close()


def masked(payload):
    """The payload masked with MASK (as a client must send it)."""
    import numpy

    keys = numpy.resize(numpy.frombuffer(MASK, numpy.uint8), len(payload))
    return (numpy.frombuffer(payload, numpy.uint8) ^ keys).tobytes()


class WebSocketStream:
    """The WebSocket stream: a configuration text message, then one binary
    message per frame, each answered with one binary MessagePack message."""

    def __init__(self, port, model):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(
            b"GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += exactly(self.sock, 1)
        assert head.startswith(b"HTTP/1.1 101"), head
        configuration = json.dumps({"name": model}).encode()
        self.sock.sendall(self.header(0x1, len(configuration)) + masked(configuration))
        self.message()  # the configuration's answer
        self.prepared = {}

    @staticmethod
    def header(opcode, length):
        head = bytes([0x80 | opcode])
        if length < 126:
            head += bytes([0x80 | length])
        elif length < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", length)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", length)
        return head + MASK

    def message(self):
        first, second = exactly(self.sock, 2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack(">H", exactly(self.sock, 2))
        elif length == 127:
            (length,) = struct.unpack(">Q", exactly(self.sock, 8))
        return exactly(self.sock, length)

    def frame(self, payload):
        key = (id(payload), len(payload))
        if key not in self.prepared:
            self.prepared = {key: self.header(0x2, len(payload)) + masked(payload)}
        self.sock.sendall(self.prepared[key])
        return self.message()

    def close(self):
        self.sock.sendall(bytes([0x88, 0x82]) + MASK + bytes(a ^ b for a, b in zip(b"\x03\xe8", MASK)))
        self.sock.close()


def measure(pid, stream, size, frames):
    """(processor ms per MiB, page faults per MiB) of frames of size bytes."""
    payload = bytes(size)
    stream.frame(payload)  # warm-up: buffers of this size exist
    cpu_before, faults_before = process_usage(pid)
    for _ in range(frames):
        answer = stream.frame(payload)
        assert answer, "empty answer"
    cpu_after, faults_after = process_usage(pid)
    mib = frames * size / (1 << 20)
    return 1000.0 * (cpu_after - cpu_before) / mib, (faults_after - faults_before) / mib


@contextlib.contextmanager
def sink_running():
    program = BUILD / "bench" / "bench_frame_sink"
    sink = subprocess.Popen([str(program)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        sink.port = int(sink.stdout.readline().split()[1])
        yield sink
    finally:
        sink.stdin.close()
        sink.wait(timeout=30)
        sink.stdout.close()


def main():
    print(f"frames of 64 KiB to 16 MiB, {MIB_PER_SIZE} MiB of each size per round, {ROUNDS} rounds taking turns; "
          f"median processor ms and minor page faults per MiB of frames in the serving process")
    print(f"{'server':>8} {'frame':>9} {'cpu ms/MiB':>11} {'faults/MiB':>11} {'x floor':>8}")
    worst = 0.0
    with tempfile.TemporaryDirectory() as home, contextlib.ExitStack() as running:
        os.environ["HOME"] = home
        zoo = pathlib.Path(home) / "zoo"
        zoo_write(zoo, {"ignores": dummy_model(SimulateParams=True, FrameQueueDepth=2)})
        sink = running.enter_context(sink_running())
        servers = {"floor": (sink.pid, FramedStream(sink.port, None))}
        for protocol in PROTOCOLS:
            server = running.enter_context(running_server(BUILD, zoo, protocol))
            servers[protocol] = (server.pid, (FramedStream if protocol == "asio" else WebSocketStream)(
                server.port, "ignores"))
        for size in SIZES:
            frames = max(MIN_FRAMES, (MIB_PER_SIZE << 20) // size)
            samples = {name: [] for name in servers}
            for _ in range(ROUNDS):
                for name, (pid, stream) in servers.items():
                    samples[name].append(measure(pid, stream, size, frames))
            floor_ms = statistics.median(ms for ms, _ in samples["floor"])
            for name in servers:
                ms = statistics.median(ms for ms, _ in samples[name])
                faults = statistics.median(faults for _, faults in samples[name])
                ratio = ms / floor_ms if floor_ms > 0 else float("inf")
                if name != "floor":
                    worst = max(worst, ratio)
                print(f"{name:>8} {size >> 10:>6} KiB {ms:11.3f} {faults:11.1f} {ratio:8.2f}")
        for _, stream in servers.values():
            stream.close()
    print(f"largest ratio to the floor: {worst:.2f}")


if __name__ == "__main__":
    main()
