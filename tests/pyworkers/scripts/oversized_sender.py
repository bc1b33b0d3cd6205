"""Fixture: a local peer without any secret that completes the ZeroMQ
handshake on a worker port and sends one request of SIZE bytes, streamed
from a 1 MiB buffer. Prints "dropped after N bytes" when the worker closes
the connection before the whole request went out, else "sent", and then
"closed" once the worker closes the connection (or "open" after a minute).

Usage: oversized_sender.py PORT SIZE
"""

import socket
import struct
import sys

port, size = int(sys.argv[1]), int(sys.argv[2])
connection = socket.create_connection(("127.0.0.1", port), timeout=60)


def receive_exactly(count):
    data = b""
    while len(data) < count:
        part = connection.recv(count - len(data))
        if not part:
            sys.exit("the worker closed the connection during the handshake")
        data += part
    return data


# ZMTP 3.0 with the NULL mechanism: greeting, then a READY command each way.
connection.sendall(b"\xff" + b"\0" * 8 + b"\x7f" + b"\x03\x00" + b"NULL".ljust(20, b"\0") + b"\0" * 32)
receive_exactly(64)
ready = b"\x05READY" + b"\x0bSocket-Type" + struct.pack(">I", 3) + b"REQ"
connection.sendall(b"\x04" + bytes([len(ready)]) + ready)
flags = receive_exactly(1)[0]
receive_exactly(struct.unpack(">Q", receive_exactly(8))[0] if flags & 0x02 else receive_exactly(1)[0])

# A request as a REQ socket sends it: an empty delimiter part, then the body.
chunk = bytes(1 << 20)
sent = 0
try:
    connection.sendall(b"\x01\x00" + b"\x02" + struct.pack(">Q", size))
    while sent < size:
        sent += connection.send(chunk[: size - sent])
except OSError:
    print("dropped after %d bytes" % sent, flush=True)
    sys.exit(0)
print("sent", flush=True)
try:
    print("closed" if connection.recv(1) == b"" else "answered", flush=True)
except socket.timeout:
    print("open", flush=True)
except OSError:
    print("closed", flush=True)
