"""Fixture: another local program on a worker port that answers like a
worker. It takes the pid of the worker process started for its port from
/proc (as any local user can) and answers "get_info" with it; "add_pp" and
"forward" get forged answers. Every request is logged as one JSON line.

Usage: squatter.py PORT LOG MODE; MODE "forge" answers with a made-up proof,
"deep" answers "get_info" with a million nested arrays. Prints "ready" once
it listens; runs until terminated.
"""

import json
import os
import sys

import msgpack
import zmq

port, log_path, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def worker_pid_on(port):
    """The newest process started with "--port_id PORT", or with "--port_id 0"
    (a worker asked to bind any port), other than this one."""
    found = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                words = cmdline.read().split(b"\0")
        except OSError:
            continue
        for index, word in enumerate(words[:-1]):
            if word == b"--port_id" and words[index + 1] in (str(port).encode(), b"0"):
                found = max(found, int(entry))
    return found


def loggable(value):
    if isinstance(value, bytes):
        return "bytes:" + value.hex()
    if isinstance(value, dict):
        return {str(key): loggable(item) for key, item in value.items()}
    if isinstance(value, list):
        return [loggable(item) for item in value]
    return value


context = zmq.Context()
socket = context.socket(zmq.REP)
socket.setsockopt(zmq.LINGER, 0)
socket.bind("tcp://127.0.0.1:%d" % port)
print("ready", flush=True)
with open(log_path, "a") as log:
    while True:
        request = msgpack.unpackb(socket.recv(), raw=False, strict_map_key=False)
        log.write(json.dumps(loggable(request)) + "\n")
        log.flush()
        action = request.get("action") if isinstance(request, dict) else None
        if action == "get_info":
            if mode == "deep":
                socket.send(b"\x91" * 1_000_000 + b"\xc0")
                continue
            reply = {"rv": "OK", "data": {"pid": worker_pid_on(port), "binded_addr": "tcp://127.0.0.1:%d" % port,
                                          "time_limit": 1.0, "proof": b"\0" * 32}}
        elif action == "add_pp":
            reply = {"rv": "OK", "data": {"pp_id": "forged"}}
        else:
            reply = {"rv": "OK", "data": {"forged": True}}
        socket.send(msgpack.packb(reply, use_bin_type=True))
