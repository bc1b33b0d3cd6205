#!/usr/bin/python3
"""Stand-in for the status-monitoring endpoint, for the status-reporter tests.

Serves on 127.0.0.1 at a free port and prints the port as its first line.
Every POST body is appended as one line to DIR/posts.jsonl (with the request's
Content-Type under "_content_type"). The answer comes from DIR/config.json,
read at every request: {"status": 200 | 204 | ..., "stall_s": seconds to wait
before answering}. Exits when its parent goes away.
"""

import http.server
import json
import os
import sys
import threading
import time

DIRECTORY = sys.argv[1]


def config():
    try:
        with open(os.path.join(DIRECTORY, "config.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"null")
        with open(os.path.join(DIRECTORY, "posts.jsonl"), "a") as f:
            f.write(json.dumps({"body": body, "_content_type": self.headers.get("Content-Type")}) + "\n")
        settings = config()
        time.sleep(settings.get("stall_s", 0))
        status = settings.get("status", 200)
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def watch_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=watch_parent, daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()
