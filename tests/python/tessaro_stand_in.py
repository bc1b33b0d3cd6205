"""A faulty peer for the Tessaro tests, run as a process of its own (the
client module keeps the interpreter lock while it waits for a control reply,
so a peer inside the test's own interpreter could never answer).

    python3 tessaro_stand_in.py BEHAVIOUR [HEX]

prints "listening PORT" and serves every connection on a thread until killed:
- answer HEX: reads one request and answers with the raw bytes HEX, then ends its side;
- answer-on-signal HEX: answers each request with the raw bytes HEX, but only once
  another connection has sent "GO!!" after the request arrived (a connection that
  sends anything else first is a request connection);
- stream-raw HEX: a stream peer that answers the first frame with the raw bytes HEX and ends its side;
- stream-late: a stream peer that echoes each frame, the frame "first" 4 s late;
- never-read: accepts connections and reads nothing from them, with a small receive
  buffer, keeping them open;
- stream-deaf: a stream peer that answers the stream request, then reads nothing more
  and keeps the connection open;
- stream-stall: a stream peer that sends the length of a 100-byte result and 10 of its
  bytes for the first frame, then keeps the connection open and says nothing more;
- stream-slow-reader: a stream peer with a small receive buffer that takes each frame
  steadily but slowly (at most 64 KiB every 10 ms) up to its last 6 MiB, which it takes
  at once (the socket buffers may hold that much once the client has written all of it),
  and answers it with its length;
- stream-trickle: a stream peer that answers the first frame with a 100-byte message
  (a MessagePack string), one byte every 0.5 s (50 s for all of it);
- stream-huge: a stream peer that answers the first frame with the length of a result
  of almost 4 GiB, then up to 512 MiB of it as fast as the client takes them, and
  keeps the connection open;
- answer-huge: answers a request with the length of a reply of almost 4 GiB, then as
  stream-huge;
- http-trickle: answers an HTTP request with a 100-byte body ("Content-Length: 100"),
  one byte of it every 0.5 s;
- http-huge: answers an HTTP request with "Content-Length: 4000000000", then as
  stream-huge;
- http-endless-head: answers an HTTP request with a status line, then header fields
  without end (up to 512 MiB of them, then silence);
- stream-empty-maps: a stream peer that answers the first frame with a 4 MiB
  MessagePack result that is an array of empty maps, then ends its side;
- answer-empty-maps: answers a request with a 4 MiB JSON reply whose "system_info" is
  an array of empty objects, then ends its side;
- http-empty-maps: answers an HTTP request with that reply as its body.
A connection whose first request is no stream request gets a plain success reply."""

import json
import socket
import struct
import sys
import threading
import time

import msgpack

from task_server_support import receive, send


def framed(payload):
    return struct.pack(">I", len(payload)) + payload


def answer(connection, raw):
    receive(connection)
    connection.sendall(raw)
    connection.shutdown(socket.SHUT_WR)
    connection.recv(1)


class Signal:
    """Counts the "GO!!" connections; a request waits for one that comes after it."""

    def __init__(self):
        self.count = 0
        self.condition = threading.Condition()

    def give(self):
        with self.condition:
            self.count += 1
            self.condition.notify_all()

    def wait_after(self, seen):
        with self.condition:
            self.condition.wait_for(lambda: self.count > seen)


SIGNAL = Signal()


def answer_on_signal(connection, raw):
    first = connection.recv(4, socket.MSG_WAITALL)
    if first == b"GO!!":
        SIGNAL.give()
        return
    while len(first) == 4:
        length = struct.unpack(">I", first)[0]
        with SIGNAL.condition:
            seen = SIGNAL.count
        remaining = length
        while remaining:
            chunk = connection.recv(remaining)
            if not chunk:
                return
            remaining -= len(chunk)
        if length:
            SIGNAL.wait_after(seen)
            connection.sendall(raw)
        first = connection.recv(4, socket.MSG_WAITALL)


def stream(connection, respond):
    request = json.loads(receive(connection))
    if request.get("op") != "stream":
        send(connection, json.dumps({"VERSION": 4, "success": True}).encode())
        connection.recv(1)
        return
    number = 0
    while True:
        payload = receive(connection)
        if not payload:
            return
        respond(connection, number, payload)
        number += 1


def deaf(connection):
    request = json.loads(receive(connection))
    send(connection, json.dumps({"VERSION": 4, "success": True}).encode())
    if request.get("op") == "stream":
        time.sleep(3600)


def raw_first(raw):
    def respond(connection, number, payload):
        connection.sendall(raw)
        connection.shutdown(socket.SHUT_WR)

    return respond


def stall_first(connection, number, payload):
    connection.sendall(struct.pack(">I", 100) + b"\x81\xa6result\xa1x")
    while connection.recv(65536):
        pass


def slow_reader(connection):
    request = json.loads(receive(connection))
    if request.get("op") != "stream":
        send(connection, json.dumps({"VERSION": 4, "success": True}).encode())
        connection.recv(1)
        return
    while True:
        head = connection.recv(4, socket.MSG_WAITALL)
        if len(head) < 4 or head == bytes(4):
            return  # the client left, or ended the stream
        (length,) = struct.unpack(">I", head)
        taken = 0
        while taken < length:
            chunk = connection.recv(min(65536, length - taken))
            if not chunk:
                return
            taken += len(chunk)
            if taken < length - (6 << 20):
                time.sleep(0.01)
        send(connection, msgpack.packb(taken))


# The length prefix of a message of almost 4 GiB.
HUGE_LENGTH = struct.pack(">I", 0xFFFFFFF0)


def flood(connection, head, unit=bytes(1 << 20), most=512 << 20):
    """Sends head, then unit over and over (at most most bytes) as fast as the peer takes
    them, then waits for the peer to leave."""
    connection.sendall(head)
    sent = 0
    while sent < most:
        connection.sendall(unit)
        sent += len(unit)
    while connection.recv(65536):
        pass


def trickle_first(connection, number, payload):
    message = struct.pack(">I", 96) + b"\xd9\x5e" + b"x" * 94
    for byte in message:
        connection.sendall(bytes([byte]))
        time.sleep(0.5)
    while connection.recv(65536):
        pass


def huge_first(connection, number, payload):
    flood(connection, HUGE_LENGTH)


def http_request(connection):
    """Reads one HTTP request (head and any body announced by Content-Length)."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = connection.recv(1)
        if not chunk:
            raise EOFError
        head += chunk
    for line in head.decode("latin-1").split("\r\n"):
        if line.lower().startswith("content-length:"):
            remaining = int(line.split(":", 1)[1])
            while remaining:
                chunk = connection.recv(remaining)
                if not chunk:
                    raise EOFError
                remaining -= len(chunk)


def http_trickle(connection):
    http_request(connection)
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n")
    for byte in b'{"text": "' + b"x" * 88 + b'"}':
        connection.sendall(bytes([byte]))
        time.sleep(0.5)
    connection.recv(1)


def http_huge(connection):
    http_request(connection)
    flood(connection, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000000000\r\n\r\n")


def http_endless_head(connection):
    http_request(connection)
    flood(connection, b"HTTP/1.1 200 OK\r\n", unit=(b"X-Filler: " + b"y" * 90 + b"\r\n") * 10000)


# Messages of about 4 MiB that decode into far more memory than their size.
EMPTY_MAPS_BYTES = 4 << 20


def empty_maps_msgpack():
    return b"\xdd" + struct.pack(">I", EMPTY_MAPS_BYTES) + b"\x80" * EMPTY_MAPS_BYTES


def empty_maps_reply():
    maps = ",".join(["{}"] * (EMPTY_MAPS_BYTES // 3))
    return ('{"VERSION": 4, "success": true, "system_info": [' + maps + "]}").encode()


def http_answer(connection, body):
    http_request(connection)
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
    connection.sendall(body)
    connection.recv(1)


def late_first(connection, number, payload):
    if payload == b'"first"':
        time.sleep(4)
    send(connection, msgpack.packb(json.loads(payload)))


def main():
    behaviour = sys.argv[1]
    raw = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 else b""
    handlers = {
        "answer": lambda connection: answer(connection, raw),
        "stream-raw": lambda connection: stream(connection, raw_first(raw)),
        "stream-late": lambda connection: stream(connection, late_first),
        "stream-stall": lambda connection: stream(connection, stall_first),
        "never-read": lambda connection: time.sleep(3600),
        "stream-deaf": deaf,
        "stream-slow-reader": slow_reader,
        "stream-trickle": lambda connection: stream(connection, trickle_first),
        "stream-huge": lambda connection: stream(connection, huge_first),
        "answer-huge": lambda connection: (receive(connection), flood(connection, HUGE_LENGTH)),
        "http-trickle": http_trickle,
        "http-huge": http_huge,
        "http-endless-head": http_endless_head,
        "answer-on-signal": lambda connection: answer_on_signal(connection, raw),
        "stream-empty-maps": lambda connection: stream(connection, raw_first(framed(empty_maps_msgpack()))),
        "answer-empty-maps": lambda connection: answer(connection, framed(empty_maps_reply())),
        "http-empty-maps": lambda connection: http_answer(connection, empty_maps_reply()),
    }
    handler = handlers[behaviour]
    listener = socket.create_server(("127.0.0.1", 0))
    if behaviour in ("stream-slow-reader", "never-read"):
        # Inherited by accepted connections: the client's frame waits for this peer's reads.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    print("listening", listener.getsockname()[1], flush=True)

    def serve(connection):
        with connection:
            try:
                handler(connection)
            except (OSError, EOFError):
                pass

    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main()
