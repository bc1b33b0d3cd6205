#!/usr/bin/python3
"""Listing a large local zoo beside a client that opens a model: the test
server program (tests/server_program) serves a zoo of DOCUMENTS DUMMY
documents on 127.0.0.1; the bench times one listing ("modelzoo" on TCP,
GET /v1/modelzoo on HTTP) alone, then has two peers (127.0.0.2 and
127.0.0.3) list at once while a third (127.0.0.4) opens a model again and
again until both listings have arrived: a TCP stream request and one frame
until its result, or a WebSocket stream's configuration until its answer.
It prints the listing's time and size, the openings' latencies beside it,
and the server's resident memory before and at its peak during the
listings. Last, a process that runs a Corvex.Server and lists its zoo with
Tessaro.get_modelzoo_list, server and client together, prints its resident
memory before and at its peak during that listing.

Usage: bench/zoo_listing.py [BUILD_DIR] [DOCUMENTS] [asio|http|both]
       (defaults: build, 100000, both)
"""

import base64
import json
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
DOCUMENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
PROTOCOLS = {"both": ["asio", "http"]}.get(sys.argv[3] if len(sys.argv) > 3 else "both",
                                           [sys.argv[3] if len(sys.argv) > 3 else "both"])
OPENING_LIMIT_S = 60.0
MIB = 1 << 20
sys.path[:0] = [str(ROOT / "tests" / "python")]

from task_server_support import dummy_model, send, server_program_end, server_program_start  # noqa: E402


def zoo_make(directory):
    """DOCUMENTS documents, flat in one folder, each with its own checksum."""
    for index in range(DOCUMENTS):
        document = dict(dummy_model(), Checksum=f"c{index}")
        (directory / f"m{index:06}.json").write_text(json.dumps(document))


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class PeakSampler:
    """The process's largest resident memory while the sampler runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = resident_bytes(pid)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.wait(0.01):
            self.peak = max(self.peak, resident_bytes(self.pid))

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.peak


def connect_from(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((address, 0))
    sock.settimeout(OPENING_LIMIT_S)
    sock.connect(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def exactly(sock, count):
    """count bytes, gathered in a buffer of that size (a client that joins
    its chunks one by one would time its own copying)."""
    data = bytearray(count)
    view = memoryview(data)
    got = 0
    while got < count:
        received = sock.recv_into(view[got:], count - got)
        if not received:
            raise EOFError("connection closed")
        got += received
    return bytes(data)


def receive(sock):
    (length,) = struct.unpack(">I", exactly(sock, 4))
    return exactly(sock, length)


# ---------------------------------------------------------------- listings


# A listing returns its answer's text unparsed: parsing 100 MiB of JSON holds
# Python's interpreter lock for seconds, which would stall the thread that
# times the openings.


def list_tcp(address, port):
    """The answer of one "modelzoo" command, and when its first byte came."""
    with connect_from(address, port) as sock:
        sock.settimeout(600)
        began = time.monotonic()
        send(sock, json.dumps({"op": "modelzoo", "VERSION": 4}).encode())
        head = exactly(sock, 4)
        first_byte_s = time.monotonic() - began
        (length,) = struct.unpack(">I", head)
        answer = exactly(sock, length)
    return answer, first_byte_s


def models_tcp(answer):
    return len(json.loads(answer)["modelzoo"])


def list_http(address, port):
    """The body of one GET /v1/modelzoo, and when its first byte came."""
    with connect_from(address, port) as sock:
        sock.settimeout(600)
        began = time.monotonic()
        sock.sendall(b"GET /v1/modelzoo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        head = exactly(sock, 1)
        first_byte_s = time.monotonic() - began
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1)
            if not chunk:
                raise EOFError(head)
            head += chunk
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        body = exactly(sock, length)
    return body, first_byte_s


def models_http(body):
    return len(json.loads(body))


# ---------------------------------------------------------------- openings


def open_tcp(address, port, name):
    """A stream of the model, one frame, its result."""
    with connect_from(address, port) as sock:
        send(sock, json.dumps({"op": "stream", "name": name, "VERSION": 4}).encode())
        send(sock, b'{"frame": 1}')
        receive(sock)
        send(sock, b"")


def ws_frame(opcode, payload):
    key = os.urandom(4)
    masked = bytes(byte ^ key[index % 4] for index, byte in enumerate(payload))
    length = len(payload)
    head = bytes([0x80 | opcode])
    if length < 126:
        head += bytes([0x80 | length])
    else:
        head += bytes([0x80 | 126]) + struct.pack(">H", length)
    return head + key + masked


def open_http(address, port, name):
    """A WebSocket stream's configuration, until its answer."""
    with connect_from(address, port) as sock:
        key = base64.b64encode(os.urandom(16))
        sock.sendall(b"GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1)
            if not chunk:
                raise EOFError(head)
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(head)
        sock.sendall(ws_frame(0x1, json.dumps({"name": name}).encode()))
        first, second = exactly(sock, 2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack(">H", exactly(sock, 2))
        elif length == 127:
            (length,) = struct.unpack(">Q", exactly(sock, 8))
        exactly(sock, length)
        sock.sendall(ws_frame(0x8, struct.pack(">H", 1000)))


# ---------------------------------------------------------------- the bench


def timed(function, *arguments):
    began = time.monotonic()
    result = function(*arguments)
    return time.monotonic() - began, result


def run(protocol, zoo):
    lister = list_tcp if protocol == "asio" else list_http
    models_of = models_tcp if protocol == "asio" else models_http
    opener = open_tcp if protocol == "asio" else open_http
    began = time.monotonic()
    server = server_program_start(BUILD, zoo, protocol)
    try:
        print(f"{protocol}: {DOCUMENTS} documents scanned in {time.monotonic() - began:.1f} s")
        resident_before = resident_bytes(server.pid)
        opening_alone, _ = timed(opener, "127.0.0.4", server.port, "m000000")

        sampler = PeakSampler(server.pid)
        listing_s, (answer, first_byte_s) = timed(lister, "127.0.0.2", server.port)
        single_peak = sampler.stop()
        size = len(answer)
        models = models_of(answer)
        del answer
        assert models == DOCUMENTS, f"{models} models listed of {DOCUMENTS}"

        # Two peers list at once; a third opens models meanwhile.
        sampler = PeakSampler(server.pid)
        listings = {}

        def listing(address):
            listings[address] = timed(lister, address, server.port)[0]

        listers = [threading.Thread(target=listing, args=(address,)) for address in ("127.0.0.2", "127.0.0.3")]
        for thread in listers:
            thread.start()
        time.sleep(0.05)
        latencies = []
        failures = []
        index = 1
        while any(thread.is_alive() for thread in listers):
            try:
                latencies.append(timed(opener, "127.0.0.4", server.port, f"m{index:06}")[0])
            except (OSError, EOFError, RuntimeError) as error:
                failures.append(f"{type(error).__name__}: {error}")
            index = (index + 1) % DOCUMENTS
        for thread in listers:
            thread.join()
        both_peak = sampler.stop()

        print(f"  one listing: {listing_s:.2f} s for {size / MIB:.1f} MiB ({models} models), its first byte "
              f"after {first_byte_s:.2f} s; "
              f"an opening alone: {opening_alone * 1000:.1f} ms")
        print(f"  two listings at once: {max(listings.values()):.2f} s; openings meanwhile: {len(latencies)}, "
              f"latency median {statistics.median(latencies) * 1000 if latencies else float('nan'):.1f} ms, "
              f"max {max(latencies) * 1000 if latencies else float('nan'):.1f} ms, failed {len(failures)}"
              + (f" ({failures[0]})" if failures else ""))
        print(f"  server resident: {resident_before / MIB:.0f} MiB before, peak {single_peak / MIB:.0f} MiB "
              f"during one listing, {both_peak / MIB:.0f} MiB during two")
    finally:
        server_program_end(server)


# Run in a process of its own: a server in the process, and its client.
IN_PROCESS = r"""
import os, socket, sys, threading, time
sys.path.insert(0, sys.argv[1])
os.environ["KZ_SERVER_BIND_ADDRESS"] = "127.0.0.1"
import Corvex, Tessaro

def resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
protocol = sys.argv[3]
with Corvex.Server(port, sys.argv[2], protocol) as server:
    server.start()
    address = f"127.0.0.1:{port}" if protocol == "asio" else f"http://127.0.0.1:{port}"
    before = resident()
    peak = [before]
    done = threading.Event()
    def sample():
        while not done.wait(0.01):
            peak[0] = max(peak[0], resident())
    # A daemon: a listing that fails must not leave the process waiting for it.
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    began = time.monotonic()
    try:
        models = Tessaro.get_modelzoo_list(address)
    finally:
        done.set()
        sampler.join()
    seconds = time.monotonic() - began
    print(len(models), before, max(peak[0], resident()), seconds)
"""


def in_process(protocol, zoo):
    done = subprocess.run([sys.executable, "-c", IN_PROCESS, str(BUILD / "python"), str(zoo), protocol],
                          capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        print(f"  in one process: failed: {done.stderr.strip()[-400:]}")
        return
    models, before, peak, seconds = done.stdout.split()
    print(f"  in one process (Corvex.Server and Tessaro.get_modelzoo_list): {int(models)} models in "
          f"{float(seconds):.2f} s, resident {int(before) / MIB:.0f} MiB before, peak {int(peak) / MIB:.0f} MiB")


def main():
    with tempfile.TemporaryDirectory() as base:
        zoo = pathlib.Path(base) / "zoo"
        zoo.mkdir()
        began = time.monotonic()
        zoo_make(zoo)
        print(f"zoo of {DOCUMENTS} documents written in {time.monotonic() - began:.1f} s")
        for protocol in PROTOCOLS:
            run(protocol, zoo)
            in_process(protocol, zoo)


if __name__ == "__main__":
    main()
