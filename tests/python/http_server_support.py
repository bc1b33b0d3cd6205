"""Shared helpers of the tests that talk to the HTTP task server: curl for
requests and a raw-socket WebSocket client that writes frames byte by byte."""

import os
import socket
import struct
import subprocess

import numpy
import pytest

from task_server_support import (DUMMY_MODEL, foreign_program_env, server_program_end, server_program_start,
                                 zoo_model_write)


def curl(port, method, path, body=None, headers=(), interface=None, include_headers=False):
    """(status, body text, header dict) of one request; status 0 when no
    answer came (curl's exit status in the body text)."""
    command = ["curl", "-s", "-S", "-X", method, "--max-time", "60", "-o", "-", "-D", "/dev/stderr"]
    command += ["-w", "\n%{http_code}"]
    for header in headers:
        command += ["-H", header]
    if interface:
        command += ["--interface", interface]
    if body is not None:
        command += ["--data-binary", "@-", "-H", "Content-Type: application/json"]
    command.append(f"http://127.0.0.1:{port}{path}")
    done = subprocess.run(command, input=body, capture_output=True, text=True, timeout=90,
                          env=foreign_program_env())
    text, _, code = done.stdout.rpartition("\n")
    header_lines = done.stderr.splitlines()
    found = {}
    for line in header_lines:
        name, sep, value = line.partition(":")
        if sep:
            found[name.strip().lower()] = value.strip()
    if done.returncode != 0:
        return 0, str(done.returncode), found
    return int(code), text, found


class RawWebSocket:
    """A client that writes frames byte by byte, masked or not."""

    def __init__(self, port, receive_buffer=None):
        """Connects and upgrades; receive_buffer (bytes) shrinks the socket's
        receive buffer, so that the server's writes soon wait for this client."""
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(60)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(
            b"GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            assert chunk, head
            head += chunk
        assert head.startswith(b"HTTP/1.1 101"), head
        assert b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head

    def frame(self, opcode, payload, fin=True, masked=True, length=None):
        length = len(payload) if length is None else length
        head = bytes([(0x80 if fin else 0) | opcode])
        mask_bit = 0x80 if masked else 0
        if length < 126:
            head += bytes([mask_bit | length])
        elif length < 65536:
            head += bytes([mask_bit | 126]) + struct.pack(">H", length)
        else:
            head += bytes([mask_bit | 127]) + struct.pack(">Q", length)
        if masked:
            key = os.urandom(4)
            keys = (key * (len(payload) // 4 + 1))[: len(payload)]
            payload = (numpy.frombuffer(payload, numpy.uint8) ^ numpy.frombuffer(keys, numpy.uint8)).tobytes()
            head += key
        self.sock.sendall(head + payload)

    def exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError(data)
            data += chunk
        return data

    def receive(self):
        """(opcode, payload) of the server's next frame."""
        first, second = self.exactly(2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack(">H", self.exactly(2))
        elif length == 127:
            (length,) = struct.unpack(">Q", self.exactly(8))
        return first & 0x0F, self.exactly(length)

    def close_code(self):
        """The code of the server's close frame, skipping data frames."""
        while True:
            opcode, payload = self.receive()
            if opcode == 0x8:
                return struct.unpack(">H", payload[:2])[0]


def http_servers(build_dir, **defaults):
    """The body of a fixture: yields start(zoo_dir, **env), which starts the
    program as an HTTP server over a zoo with the defaults and env as extra
    settings; every server it started is ended afterwards."""
    started = []

    def start(zoo_dir, **env):
        process = server_program_start(build_dir, zoo_dir, "http", env=dict(defaults, **env))
        started.append(process)
        return process

    yield start
    for process in started:
        server_program_end(process)


# The fixtures of the tests that serve the echo model of a zoo over HTTP;
# a test module takes them by importing them.
@pytest.fixture
def zoo(tmp_path):
    directory = tmp_path / "zoo"
    directory.mkdir()
    zoo_model_write(directory, "echo", DUMMY_MODEL)
    return directory


@pytest.fixture
def start_http(build_dir):
    """Starts the program as an HTTP server over a zoo (with extra settings)."""
    yield from http_servers(build_dir, KZ_PLUGINS_ALLOWED="kzt_tarn")


@pytest.fixture
def server(start_http, zoo):
    return start_http(zoo)
