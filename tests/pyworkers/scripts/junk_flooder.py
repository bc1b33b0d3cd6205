"""Fixture: another local user who floods the endpoints of running worker
processes with junk. It reads each worker's endpoint from its command line
(/proc/PID/cmdline: --port_id, --protocol and --ipc_dir), then, round after
round, opens one new connection per worker and sends 64 KiB of random bytes
on it, leaving the connections open. After the first round it prints one
line per worker, "connected ENDPOINT" or "refused ENDPOINT: REASON", then
"ready"; it goes on until terminated.

Usage: junk_flooder.py PID...
"""

import os
import socket
import sys
import time

JUNK_BYTES = 64 * 1024


def endpoint_of(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as source:
        words = [word.decode() for word in source.read().split(b"\0") if word]
    options = {}
    for index, word in enumerate(words):
        if word.startswith("--"):
            name, _, value = word.partition("=")
            if not value and index + 1 < len(words) and not words[index + 1].startswith("--"):
                value = words[index + 1]
            options[name] = value
    port = int(options["--port_id"])
    if options.get("--protocol", "tcp") == "ipc":
        return ("ipc", os.path.join(options["--ipc_dir"], "pproc_%d" % port))
    return ("tcp", ("127.0.0.1", port))


def junk_send(endpoint, kept):
    kind, address = endpoint
    connection = socket.socket(socket.AF_UNIX if kind == "ipc" else socket.AF_INET, socket.SOCK_STREAM)
    connection.settimeout(2.0)
    try:
        connection.connect(address)
        connection.sendall(os.urandom(JUNK_BYTES))
    except socket.timeout:
        kept.append(connection)  # the peer reads slowly: keep it busy
        return "connected"
    except OSError as error:
        connection.close()
        return "refused: %s" % error.strerror
    kept.append(connection)
    return "connected"


def main():
    endpoints = [endpoint_of(int(pid)) for pid in sys.argv[1:]]
    kept = []
    first = True
    while True:
        outcomes = [junk_send(endpoint, kept) for endpoint in endpoints]
        if first:
            for endpoint, outcome in zip(endpoints, outcomes):
                word, _, reason = outcome.partition(": ")
                print("%s %s%s" % (word, endpoint[1], ": " + reason if reason else ""), flush=True)
            print("ready", flush=True)
            first = False
        del kept[:-200]  # at most this many connections stay open
        time.sleep(0.05)


if __name__ == "__main__":
    main()
