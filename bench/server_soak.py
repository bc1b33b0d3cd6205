#!/usr/bin/python3
"""Soak of a task server under careless clients: eight AIModelAsync streams
of 10,000 frames each (the test server program over a DUMMY echo model on
127.0.0.1) while a ninth client sends frames and never reads a result, and a
tenth opens a stream and disconnects in the middle of a frame every 2 s.
Every result of the eight streams must arrive whole and in its stream's
order, and the server's resident memory after the soak must be within
64 MiB of what it was before.

Usage: bench/server_soak.py [BUILD_DIR] [FRAMES_PER_STREAM] [asio|http]   (defaults: build, 10000, asio)
"""

import asyncio
import json
import os
import pathlib
import socket
import struct
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
FRAMES = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
PROTOCOL = sys.argv[3] if len(sys.argv) > 3 else "asio"
STREAMS = 8
RSS_MARGIN = 64 << 20
HOSTILE_FRAME = json.dumps("x" * (256 << 10)).encode()  # about 256 KiB
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "tests" / "python")]

import Tessaro  # noqa: E402
from task_server_support import dummy_model, running_server, zoo_write  # noqa: E402


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def framed(payload):
    return struct.pack(">I", len(payload)) + payload


def stream(address, number, failures):
    received = []

    def callback(result, info):
        received.append((result, info))

    with Tessaro.AIModelAsync(address, "echo", frame_queue_depth=8) as model:
        model.stop_run()
        model.observe_output_stream(callback)
        model.start_run()
        for index in range(FRAMES):
            model.predict(json.dumps([number, index]).encode(), str(index))
    expected = [([number, index], str(index)) for index in range(FRAMES)]
    if received != expected:
        failures.append(f"stream {number}: {len(received)} results, order kept: {received[:len(expected)] == expected[:len(received)]}")


# ---- careless TCP clients


def tcp_stream_open(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(framed(json.dumps({"op": "stream", "name": "echo", "VERSION": 4}).encode()))
    return sock


def tcp_never_reads(port, stop):
    sock = tcp_stream_open(port)
    sock.setblocking(False)
    message = framed(HOSTILE_FRAME)
    pending = b""
    while not stop.is_set():
        try:
            pending = pending or message
            pending = pending[sock.send(pending):]
        except BlockingIOError:
            time.sleep(0.05)
        except OSError:
            break  # given up by the server
    sock.close()


def tcp_leaves_mid_send(port, stop):
    while not stop.wait(2.0):
        with tcp_stream_open(port) as sock:
            for _ in range(20):
                sock.sendall(framed(HOSTILE_FRAME))
            sock.sendall(struct.pack(">I", len(HOSTILE_FRAME)) + HOSTILE_FRAME[:1000])
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset


# ---- careless WebSocket clients


def ws_run(port, stop, leave_mid_send):
    import websockets

    async def never_reads():
        async with websockets.connect(f"ws://127.0.0.1:{port}/v1/stream", max_queue=1) as ws:
            await ws.send(json.dumps({"name": "echo"}))
            while not stop.is_set():
                try:
                    await asyncio.wait_for(ws.send(HOSTILE_FRAME), 0.5)
                except asyncio.TimeoutError:
                    pass

    async def leaves():
        while not stop.is_set():
            await asyncio.sleep(2.0)
            ws = await websockets.connect(f"ws://127.0.0.1:{port}/v1/stream")
            await ws.send(json.dumps({"name": "echo"}))
            for _ in range(20):
                await ws.send(HOSTILE_FRAME)
            ws.transport.abort()

    try:
        asyncio.run(leaves() if leave_mid_send else never_reads())
    except Exception as error:  # noqa: BLE001  the server may close it
        print(f"careless client ended: {error!r}")


def main():
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        zoo = pathlib.Path(home) / "zoo"
        zoo_write(zoo, {"echo": dummy_model()})
        env = {"KZ_SERVER_WRITE_TIMEOUT_S": "5"}
        with running_server(BUILD, zoo, PROTOCOL, env) as server:
            address = f"127.0.0.1:{server.port}" if PROTOCOL == "asio" else f"{PROTOCOL}://127.0.0.1:{server.port}"
            # Warm up: the first stream loads what every later one shares.
            warm = []
            stream(address, 0, warm)
            before = resident_bytes(server.pid)

            stop = threading.Event()
            if PROTOCOL == "asio":
                careless = [threading.Thread(target=tcp_never_reads, args=(server.port, stop)),
                            threading.Thread(target=tcp_leaves_mid_send, args=(server.port, stop))]
            else:
                careless = [threading.Thread(target=ws_run, args=(server.port, stop, False)),
                            threading.Thread(target=ws_run, args=(server.port, stop, True))]
            for thread in careless:
                thread.start()
            failures = []
            threads = [threading.Thread(target=stream, args=(address, n, failures)) for n in range(STREAMS)]
            start = time.perf_counter()
            for thread in threads:
                thread.start()
            peak = before
            while any(thread.is_alive() for thread in threads):
                peak = max(peak, resident_bytes(server.pid))
                time.sleep(0.2)
            wall = time.perf_counter() - start
            stop.set()
            for thread in careless:
                thread.join()
            time.sleep(1.0)  # the careless clients' connections end
            after = resident_bytes(server.pid)

    total = STREAMS * FRAMES
    mib = 1 << 20
    print(f"{PROTOCOL}: {STREAMS} streams x {FRAMES} frames beside careless clients: {wall:.2f} s wall, "
          f"{total / wall:.0f} frames/s in all")
    print(f"server RSS: before {before / mib:.1f} MiB, peak {peak / mib:.1f} MiB, after {after / mib:.1f} MiB")
    ok = True
    if failures:
        print("LOST OR REORDERED RESULTS:", *failures, sep="\n  ")
        ok = False
    else:
        print("every result arrived, in each stream's order")
    if after - before > RSS_MARGIN:
        print(f"RSS GREW BY {(after - before) / mib:.1f} MiB (more than {RSS_MARGIN // mib} MiB)")
        ok = False
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
