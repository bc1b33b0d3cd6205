"""Raw stream clients of the task servers for the tests and benchmarks that
play several peers at once: a stream of one model over TCP (framed messages)
or WebSocket (the HTTP server's /v1/stream), from a source address of its
own, with frames the echo model answers as [index, padding] so that their
order can be checked."""

import json
import socket
import struct

import msgpack

PROTOCOLS = ("asio", "http")


class Ended(Exception):
    """The server ended or refused the stream: an error answer, a close
    frame's code and reason, or the connection's end."""


def indexed_frame(index, size):
    """A JSON frame of about size bytes that the echo model returns as [index, padding]."""
    return json.dumps([index, "p" * max(0, size - 16)]).encode()


def framed(payload):
    return struct.pack(">I", len(payload)) + payload


def ws_frame(opcode, payload):
    """A client frame, masked with the key 0 (the payload goes as it is)."""
    length = len(payload)
    if length < 126:
        head = struct.pack(">BB", 0x80 | opcode, 0x80 | length)
    elif length <= 0xFFFF:
        head = struct.pack(">BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 0x80 | 127, length)
    return head + b"\0\0\0\0" + payload


class StreamClient:
    """One stream of model on a server at host:port (protocol "asio": TCP,
    "http": WebSocket), connected from source when given; a positive
    receive_buffer leaves what the client does not read with the server.
    Sending and receiving may run on two threads."""

    def __init__(self, protocol, port, model="echo", source=None, receive_buffer=0, host="127.0.0.1", timeout=120):
        self.protocol = protocol
        self._unread = bytearray()  # bytes read past the messages taken
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        try:
            if receive_buffer:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            if source:
                self.sock.bind((source, 0))
            self.sock.settimeout(timeout)
            self.sock.connect((host, port))
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if protocol == "asio":
                self.sock.sendall(framed(json.dumps({"op": "stream", "name": model, "VERSION": 4}).encode()))
            else:
                self._upgrade(host, model)
        except BaseException:
            self.sock.close()
            raise

    def _upgrade(self, host, model):
        host = f"[{host}]" if ":" in host else host
        self.sock.sendall(f"GET /v1/stream HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n".encode() +
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n")
        # The answer's head is read in pieces, not a byte at a time: each read
        # waits for the interpreter lock, and on a busy machine with many
        # clients in one process a hundred such waits took several seconds of
        # the configuration's time-out. What follows the head is kept.
        head = bytearray()
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Ended(f"no upgrade: {bytes(head)!r}")
            head += chunk
        end = head.index(b"\r\n\r\n") + 4
        self._unread += head[end:]
        head = bytes(head[:end])
        if not head.startswith(b"HTTP/1.1 101"):
            raise Ended(f"no upgrade: {head.splitlines()[0]!r}")
        self.sock.sendall(ws_frame(0x1, json.dumps({"name": model}).encode()))
        answer = self._message()
        if answer.get("success") is not True:
            raise Ended(f"configuration refused: {answer}")

    def unread(self, data):
        """Gives back bytes read off the connection by hand: the next messages begin with them."""
        self._unread += data

    def _exactly(self, count):
        data = self._unread[:count]
        del self._unread[:count]
        while len(data) < count:
            chunk = self.sock.recv(min(count - len(data), 1 << 20))
            if not chunk:
                raise Ended("the connection ended")
            data += chunk
        return bytes(data)

    def _message(self):
        """The next message's payload, decoded; raises Ended at a close frame."""
        if self.protocol == "asio":
            (length,) = struct.unpack(">I", self._exactly(4))
            return msgpack.unpackb(self._exactly(length), raw=False)
        while True:
            first, second = self._exactly(2)
            length = second & 0x7F
            if length == 126:
                (length,) = struct.unpack(">H", self._exactly(2))
            elif length == 127:
                (length,) = struct.unpack(">Q", self._exactly(8))
            payload = self._exactly(length)
            opcode = first & 0x0F
            if opcode == 0x8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                raise Ended(f"close {code} {payload[2:].decode(errors='replace')!r}")
            if opcode == 0x2:
                return msgpack.unpackb(payload, raw=False)

    def send_frame(self, payload):
        self.sock.sendall(framed(payload) if self.protocol == "asio" else ws_frame(0x2, payload))

    def result(self):
        """The next result; raises Ended when the server answers an error
        instead or ends the stream."""
        answer = self._message()
        if isinstance(answer, dict) and answer.get("success") is False:
            raise Ended(f"error answer: {answer.get('msg', '')[:300]}")
        return answer

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
