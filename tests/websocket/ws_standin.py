#!/usr/bin/python3
"""Raw-socket WebSocket server stand-in for the WebSocket client tests.

Usage: ws_standin.py SCENARIO. Serves on 127.0.0.1 at a free port, prints the
port as its first line, then one JSON object per line for what it saw:
  {"event": "request", "conn": n, "path": ..., "headers": {...}}
  {"event": "frame", "conn": n, "fin": b, "opcode": n, "masked": b, "key": hex, "length": n, "code": close code}
  {"event": "eof", "conn": n, "bytes_after_answer": n}
SCENARIO decides the answer to the opening handshake:
  echo        101 as RFC 6455 asks, then frames as below
  status200   "200 OK"
  bad_accept  101 with a Sec-WebSocket-Accept made from another key
  no_upgrade  101 without an Upgrade header
  silent      no answer at all
  hangup      the connection is closed instead of an answer
In echo mode every data message is sent back with its opcode, except commands
(binary messages that begin with "!"):
  !close      the server sends a close frame (1001 "going away")
  !drop       the server drops the connection without a close frame
  !huge       the server announces a binary message of 256 MiB + 1 bytes
  !text:X     the server sends X as a text message
  !deaf       the server stops reading and never answers again
  !mute       the server reads and logs, but answers nothing from now on
  !announce:N the server announces a binary message of N bytes, sends 10 of them and
              drops the connection
  !pings:N    the server sends N pings at once (payloads "0" to "N-1"), then the text
              message "pinged"; a pong's record carries its payload as "text"
A close frame from the client is answered with the same code, then the
connection is closed. Exits when its parent goes away.
"""

import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SCENARIO = sys.argv[1]
OUTPUT_LOCK = threading.Lock()


def emit(record):
    with OUTPUT_LOCK:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


def accept_of(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)
        if not chunk:
            raise EOFError
        data += chunk
    lines = data.decode("latin-1").split("\r\n")
    path = lines[0].split(" ")[1]
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return path, headers


def frame(opcode, payload):
    header = bytes([0x80 | opcode])
    size = len(payload)
    if size <= 125:
        header += bytes([size])
    elif size <= 0xFFFF:
        header += bytes([126]) + struct.pack(">H", size)
    else:
        header += bytes([127]) + struct.pack(">Q", size)
    return header + payload


def read_frame(conn):
    first, second = read_exact(conn, 2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exact(conn, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exact(conn, 8))[0]
    masked = bool(second & 0x80)
    key = read_exact(conn, 4) if masked else b""
    payload = bytearray(read_exact(conn, length))
    if masked:
        for i in range(length):
            payload[i] ^= key[i % 4]
    return bool(first & 0x80), first & 0x0F, masked, key, bytes(payload)


def drain_to_eof(conn, number):
    count = 0
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            count += len(chunk)
    except OSError:
        pass
    emit({"event": "eof", "conn": number, "bytes_after_answer": count})


def serve_frames(conn, number):
    answering = True
    while True:
        try:
            fin, opcode, masked, key, payload = read_frame(conn)
        except (EOFError, OSError):
            emit({"event": "eof", "conn": number, "bytes_after_answer": 0})
            return
        record = {"event": "frame", "conn": number, "fin": fin, "opcode": opcode, "masked": masked,
                  "key": key.hex(), "length": len(payload)}
        if opcode == 8 and len(payload) >= 2:
            record["code"] = struct.unpack(">H", payload[:2])[0]
        if opcode == 10:
            record["text"] = payload.decode("latin-1")
        emit(record)
        if not answering:
            continue
        if opcode == 8:
            conn.sendall(frame(8, payload[:2]))
            conn.close()
            return
        if opcode == 9:
            conn.sendall(frame(10, payload))
        elif opcode == 2 and payload.startswith(b"!"):
            command = payload[1:]
            if command == b"close":
                conn.sendall(frame(8, struct.pack(">H", 1001) + b"going away"))
            elif command == b"drop":
                conn.close()
                return
            elif command == b"huge":
                announced = (256 << 20) + 1
                conn.sendall(bytes([0x82, 127]) + struct.pack(">Q", announced) + b"0123456789")
            elif command.startswith(b"announce:"):
                announced = int(command[9:])
                conn.sendall(bytes([0x82, 127]) + struct.pack(">Q", announced) + b"0123456789")
                conn.close()
                return
            elif command.startswith(b"pings:"):
                count = int(command[6:])
                conn.sendall(b"".join(frame(9, str(i).encode()) for i in range(count)) + frame(1, b"pinged"))
            elif command.startswith(b"text:"):
                conn.sendall(frame(1, command[5:]))
            elif command == b"deaf":
                while True:
                    time.sleep(1)
            elif command == b"mute":
                answering = False
        elif opcode in (1, 2):
            conn.sendall(frame(opcode, payload))


def handle(conn, number):
    try:
        path, headers = read_request(conn)
    except (EOFError, OSError):
        return
    emit({"event": "request", "conn": number, "path": path, "headers": headers})
    key = headers.get("sec-websocket-key", "")
    if SCENARIO == "hangup":
        conn.close()
        return
    if SCENARIO == "silent":
        drain_to_eof(conn, number)
        return
    if SCENARIO == "status200":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        drain_to_eof(conn, number)
        return
    accept = accept_of("AAAAAAAAAAAAAAAAAAAAAA==" if SCENARIO == "bad_accept" else key)
    answer = "HTTP/1.1 101 Switching Protocols\r\n"
    if SCENARIO != "no_upgrade":
        answer += "Upgrade: websocket\r\n"
    answer += "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n"
    conn.sendall(answer.encode())
    if SCENARIO in ("bad_accept", "no_upgrade"):
        drain_to_eof(conn, number)
        return
    serve_frames(conn, number)


def watch_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=watch_parent, daemon=True).start()
    print(listener.getsockname()[1], flush=True)
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        threading.Thread(target=handle, args=(conn, number), daemon=True).start()


main()
