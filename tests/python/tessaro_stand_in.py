"""A faulty peer for the Tessaro tests, run as a process of its own (the
client module keeps the interpreter lock while it waits for a control reply,
so a peer inside the test's own interpreter could never answer).

    python3 tessaro_stand_in.py BEHAVIOUR [HEX]

prints "listening PORT" and serves every connection on a thread until killed:
- answer HEX: reads one request and answers with the raw bytes HEX, then ends its side;
- stream-raw HEX: a stream peer that answers the first frame with the raw bytes HEX and ends its side;
- stream-late: a stream peer that echoes each frame, the frame "first" 4 s late.
A connection whose first request is no stream request gets a plain success reply."""

import json
import socket
import sys
import threading
import time

import msgpack

from task_server_support import receive, send


def answer(connection, raw):
    receive(connection)
    connection.sendall(raw)
    connection.shutdown(socket.SHUT_WR)
    connection.recv(1)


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


def raw_first(raw):
    def respond(connection, number, payload):
        connection.sendall(raw)
        connection.shutdown(socket.SHUT_WR)

    return respond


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
    }
    handler = handlers[behaviour]
    listener = socket.create_server(("127.0.0.1", 0))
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
