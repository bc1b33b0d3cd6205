#!/usr/bin/python3
"""One tiny frame's round trip through a task server with Tessaro.AIModel,
over TCP and over HTTP/WebSocket, beside the floor measured in the same run:
this Python process sending the same length-prefixed frame over a plain
socket to a C++ echo server (bench_echo_server) and reading it back.
Then the processor time a server holds while one slow frame is in flight
(a DUMMY model that simulates a long inference), which should be close to
nothing: waiting must not burn a core.

Usage: bench/tessaro_roundtrip.py [BUILD_DIR] [ROUND_TRIPS]   (defaults: build, 2000)
"""

import contextlib
import os
import pathlib
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
ROUND_TRIPS = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
FRAME = b'{"i":1}'
SLOW_FRAME_MS = 4000
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "tests" / "python")]

import Tessaro  # noqa: E402
from task_server_support import dummy_model, running_server, zoo_write  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def median_us(round_trip):
    for _ in range(50):  # warm-up
        round_trip()
    times = []
    for _ in range(ROUND_TRIPS):
        start = time.perf_counter()
        round_trip()
        times.append(time.perf_counter() - start)
    return 1e6 * statistics.median(times)


@contextlib.contextmanager
def echo_server():
    server = subprocess.Popen([str(BUILD / "bench" / "bench_echo_server")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        yield int(server.stdout.readline().split()[1])
    finally:
        server.stdin.close()
        server.wait(timeout=30)
        server.stdout.close()


def floor_us():
    with echo_server() as port, socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        message = struct.pack(">I", len(FRAME)) + FRAME

        def round_trip():
            sock.sendall(message)
            wanted = len(message)
            while wanted:
                wanted -= len(sock.recv(wanted))

        return median_us(round_trip)


def address_of(protocol, port):
    return f"127.0.0.1:{port}" if protocol == "asio" else f"{protocol}://127.0.0.1:{port}"


def model_round_trip_us(protocol, zoo):
    with running_server(BUILD, zoo, protocol) as server:
        with Tessaro.AIModel(address_of(protocol, server.port), "echo") as model:
            return median_us(lambda: model.predict(FRAME))


def held_cores(protocol, zoo):
    """Cores of processor time the server holds while one slow frame is in flight."""
    with running_server(BUILD, zoo, protocol) as server:
        arrived = threading.Event()
        with Tessaro.AIModelAsync(address_of(protocol, server.port), "slow",
                                  inference_timeout_ms=4 * SLOW_FRAME_MS) as model:
            model.observe_output_stream(lambda result, info: arrived.set())
            model.start_run()
            model.predict(FRAME)
            time.sleep(0.5)  # the frame is under way
            before, start = process_cpu_seconds(server.pid), time.perf_counter()
            time.sleep(SLOW_FRAME_MS / 1000 / 2)
            cores = (process_cpu_seconds(server.pid) - before) / (time.perf_counter() - start)
            if not arrived.wait(4 * SLOW_FRAME_MS / 1000):
                sys.exit(f"{protocol}: the slow frame's result never arrived")
        return cores


def main():
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        zoo = pathlib.Path(home) / "zoo"
        zoo_write(zoo, {"echo": dummy_model(), "slow": dummy_model(SimulateTime_ms=SLOW_FRAME_MS)})
        floor = floor_us()
        print(f"round trip of one {len(FRAME)}-byte frame, median of {ROUND_TRIPS}")
        print(f"   floor (Python socket client, C++ echo server): {floor:7.1f} us")
        for protocol in ("asio", "http"):
            model_us = model_round_trip_us(protocol, zoo)
            print(f"{protocol:>8} (Tessaro.AIModel, task server):     {model_us:7.1f} us = {model_us / floor:.1f}x floor")
        for protocol in ("asio", "http"):
            print(f"{protocol:>8}: server holds {held_cores(protocol, zoo):.3f} cores with one slow frame in flight")


if __name__ == "__main__":
    main()
