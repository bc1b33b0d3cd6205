#!/usr/bin/python3
"""Eight AIModelAsync streams of 10,000 frames each on one task server (the
test server program over a DUMMY echo model on 127.0.0.1, over TCP or over
HTTP/WebSocket): every result
must arrive, each stream's in its own order. Prints the wall time, the frames
per second over all streams, and the spread of the streams' own times.

Usage: bench/tessaro_streams.py [BUILD_DIR] [FRAMES_PER_STREAM] [asio|http]   (defaults: build, 10000, asio)
"""

import json
import os
import pathlib
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
FRAMES = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
PROTOCOL = sys.argv[3] if len(sys.argv) > 3 else "asio"
STREAMS = 8
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "tests" / "python")]

import Tessaro  # noqa: E402
from task_server_support import dummy_model, running_server, zoo_write  # noqa: E402


def stream(address, number, seconds, failures):
    received = []
    done = threading.Event()

    def callback(result, info):
        received.append((result, info))
        if len(received) == FRAMES:
            done.set()

    start = time.perf_counter()
    with Tessaro.AIModelAsync(address, "echo", frame_queue_depth=8) as model:
        model.stop_run()
        model.observe_output_stream(callback)
        model.start_run()
        for index in range(FRAMES):
            model.predict(json.dumps([number, index]).encode(), str(index))
    seconds[number] = time.perf_counter() - start
    expected = [([number, index], str(index)) for index in range(FRAMES)]
    if received != expected:
        failures.append(f"stream {number}: {len(received)} results, order kept: {received == expected}")


def main():
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        zoo = pathlib.Path(home) / "zoo"
        zoo_write(zoo, {"echo": dummy_model()})
        with running_server(BUILD, zoo, PROTOCOL) as server:
            address = f"127.0.0.1:{server.port}" if PROTOCOL == "asio" else f"{PROTOCOL}://127.0.0.1:{server.port}"
            seconds = [0.0] * STREAMS
            failures = []
            threads = [threading.Thread(target=stream, args=(address, n, seconds, failures)) for n in range(STREAMS)]
            start = time.perf_counter()
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            wall = time.perf_counter() - start
    total = STREAMS * FRAMES
    print(f"{PROTOCOL}: {STREAMS} streams x {FRAMES} frames: {wall:.2f} s wall, {total / wall:.0f} frames/s in all")
    print(f"per stream: fastest {min(seconds):.2f} s, slowest {max(seconds):.2f} s")
    if failures:
        print("LOST OR REORDERED RESULTS:", *failures, sep="\n  ")
        sys.exit(1)
    print("every result arrived, in each stream's order")


if __name__ == "__main__":
    main()
