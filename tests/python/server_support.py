"""Shared helpers of the task-server tests: free ports, a local zoo with a
DUMMY model, and a client of the framed JSON protocol (a 4-byte big-endian
length, then the payload)."""

import json
import socket
import struct

DUMMY_MODEL = {
    "ConfigVersion": 13,
    "Checksum": "c1",
    "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
    "PRE_PROCESS": [{"InputType": "Tensor"}],
    "MODEL_PARAMETERS": [{"ModelPath": "net.bin"}],
    "POST_PROCESS": [{"OutputPostprocessType": "None"}],
}


def free_port():
    """A port no socket of this machine uses at the moment of the call."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def zoo_with_model(directory, name="echo"):
    """Makes directory a local zoo holding one DUMMY model called name."""
    (directory / name).mkdir(parents=True)
    (directory / name / (name + ".json")).write_text(json.dumps(DUMMY_MODEL))
    return directory


def send(sock, payload):
    sock.sendall(struct.pack(">I", len(payload)) + payload)


def receive_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def receive(sock):
    (length,) = struct.unpack(">I", receive_exactly(sock, 4))
    return receive_exactly(sock, length)


def command(sock, request):
    send(sock, json.dumps(dict(request, VERSION=4)).encode())
    return json.loads(receive(sock))


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def listening(port):
    """Whether something accepts connections at 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except ConnectionRefusedError:
        return False
