#!/usr/bin/python3
"""Eight AIModelAsync streams of 10,000 frames each on one task server (the
test server program over a DUMMY echo model on 127.0.0.1), over TCP and over
HTTP/WebSocket, beside the floor: a plain Python asyncio client and asyncio
echo server speaking the same length-prefixed framing on the same loopback,
with the same number of streams and frames in flight per stream.

Every result must arrive, each stream's in its own order. For each row it
prints the wall time, the frames per second over all streams, the spread of
the streams' own times, and the processor time per frame (all threads) of the
client (this process) and of the server (its own process).

Usage: bench/tessaro_streams.py [BUILD_DIR] [FRAMES_PER_STREAM] [asio|http|asyncio ...]
       (defaults: build, 10000, every protocol)
"""

import asyncio
import json
import os
import pathlib
import resource
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
FRAMES = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
PROTOCOLS = sys.argv[3:] or ["asyncio", "asio", "http", "asyncio"]
STREAMS = 8
IN_FLIGHT = 8  # frames a stream may have under way: the client's frame_queue_depth
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "tests" / "python")]

import Tessaro  # noqa: E402
from task_server_support import dummy_model, running_server, zoo_write  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# The floor's server: an asyncio echo of length-prefixed messages, run as a
# process of its own so that its processor time is counted apart from the
# client's and it does not share the client's interpreter lock.
ECHO_SERVER = r"""
import asyncio, struct, sys

async def echo(reader, writer):
    try:
        while True:
            (length,) = struct.unpack(">I", await reader.readexactly(4))
            writer.write(struct.pack(">I", length) + await reader.readexactly(length))
            await writer.drain()
    except asyncio.IncompleteReadError:
        pass
    writer.close()

async def main():
    server = await asyncio.start_server(echo, "127.0.0.1", 0)
    print("listening", server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
"""


def self_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def process_cpu_seconds(pid):
    """User and system time of every thread of a live process."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def expected_results(number):
    return [([number, index], str(index)) for index in range(FRAMES)]


def tessaro_stream(address, number, seconds, failures):
    received = []

    def callback(result, info):
        received.append((result, info))

    start = time.perf_counter()
    with Tessaro.AIModelAsync(address, "echo", frame_queue_depth=IN_FLIGHT) as model:
        model.stop_run()
        model.observe_output_stream(callback)
        model.start_run()
        for index in range(FRAMES):
            model.predict(json.dumps([number, index]).encode(), str(index))
    seconds[number] = time.perf_counter() - start
    if received != expected_results(number):
        failures.append(f"stream {number}: {len(received)} results, order kept: {received == expected_results(number)}")


def tessaro_run(protocol, server):
    address = f"127.0.0.1:{server.port}" if protocol == "asio" else f"{protocol}://127.0.0.1:{server.port}"
    seconds = [0.0] * STREAMS
    failures = []
    threads = [threading.Thread(target=tessaro_stream, args=(address, n, seconds, failures)) for n in range(STREAMS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return seconds, failures


async def asyncio_stream(port, number, seconds, failures):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    places = asyncio.Semaphore(IN_FLIGHT)
    received = []

    async def read_all():
        for _ in range(FRAMES):
            (length,) = struct.unpack(">I", await reader.readexactly(4))
            payload = json.loads(await reader.readexactly(length))
            received.append((payload[0], payload[1]))
            places.release()

    start = time.perf_counter()
    reading = asyncio.create_task(read_all())
    for index in range(FRAMES):
        await places.acquire()
        frame = json.dumps([[number, index], str(index)]).encode()
        writer.write(struct.pack(">I", len(frame)) + frame)
        await writer.drain()
    await reading
    seconds[number] = time.perf_counter() - start
    writer.close()
    await writer.wait_closed()
    if received != expected_results(number):
        failures.append(f"asyncio stream {number}: {len(received)} results")


def asyncio_run(port):
    seconds = [0.0] * STREAMS
    failures = []

    async def all_streams():
        await asyncio.gather(*(asyncio_stream(port, n, seconds, failures) for n in range(STREAMS)))

    asyncio.run(all_streams())
    return seconds, failures


def measured(run, server_pid):
    """Runs run(); its wall time and the client's and the server's processor time."""
    client_before, server_before = self_cpu_seconds(), process_cpu_seconds(server_pid)
    start = time.perf_counter()
    seconds, failures = run()
    wall = time.perf_counter() - start
    client_cpu = self_cpu_seconds() - client_before
    server_cpu = process_cpu_seconds(server_pid) - server_before
    return wall, seconds, failures, client_cpu, server_cpu


def row(protocol, home):
    if protocol == "asyncio":
        server = subprocess.Popen([sys.executable, "-c", ECHO_SERVER], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline().split()[1])
            return measured(lambda: asyncio_run(port), server.pid)
        finally:
            server.stdin.close()
            server.wait(timeout=30)
            server.stdout.close()
    zoo = pathlib.Path(home) / "zoo"
    zoo_write(zoo, {"echo": dummy_model()})
    with running_server(BUILD, zoo, protocol) as server:
        return measured(lambda: tessaro_run(protocol, server), server.pid)


def main():
    total = STREAMS * FRAMES
    lost = []
    rates = {}
    print(f"{STREAMS} streams x {FRAMES} frames, {IN_FLIGHT} in flight per stream")
    print(f"{'protocol':>8} {'wall s':>7} {'frames/s':>9} {'stream s':>13} {'client us/frame':>16} "
          f"{'server us/frame':>16}")
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        for protocol in PROTOCOLS:
            wall, seconds, failures, client_cpu, server_cpu = row(protocol, home)
            rates.setdefault(protocol, []).append(total / wall)
            print(f"{protocol:>8} {wall:7.2f} {total / wall:9.0f} {min(seconds):6.2f}-{max(seconds):<6.2f} "
                  f"{1e6 * client_cpu / total:16.1f} {1e6 * server_cpu / total:16.1f}")
            lost.extend(failures)
    if "asyncio" in rates:
        floor = sum(rates["asyncio"]) / len(rates["asyncio"])
        for protocol in (p for p in rates if p != "asyncio"):
            print(f"{protocol}: {sum(rates[protocol]) / len(rates[protocol]) / floor:.2f} of the asyncio pair's frames/s")
    if lost:
        print("LOST OR REORDERED RESULTS:", *lost, sep="\n  ")
        sys.exit(1)
    print("every result arrived, in each stream's order")


if __name__ == "__main__":
    main()
