#!/usr/bin/python3
"""Stand-in for the cloud model-zoo service, for the zoo tests.

Serves on 127.0.0.1 at a free port and prints the port as its first line.
Its behaviour comes from DIR/config.json, read at every request:

  {"token": "...",                       # the expected "token" header
   "models": {"org/zoo/m": {"checksum": "c1",
                            "files": {"m/m.json": "text", ...},     # stored entries
                            "entries": [{"name": "../x", "data": "t"},
                                        {"name": "m/l", "symlink": "/etc"},
                                        {"name": "m/z", "zeros": 8388608,    # deflated zero bytes
                                         "declared": 1000},                  # the size it claims
                                        {"name": "m/r", "random": 65536}],  # stored random bytes
                            "archive_text": "not a zip",             # replaces the archive
                            "corrupt": true}},                       # first entry's data damaged
   "delay_s": {"check": 0.0, "download": 0.0},
   "fail": {"check": {"status": 503, "times": 5, "detail": "..."},
            "download": {...}},            # the first "times" requests of the kind fail
   "cut_short": false,                     # download: half the body, then close
   "no_content_length": false,
   "check_body": {...}}                    # replaces the check answer

Every request is appended to DIR/requests.jsonl (kind, path, query, whether the
token header was present and matched, kz_version, accept); token values are
never written. The process exits when its parent goes away or after --lifetime
seconds.
"""

import argparse
import http.server
import io
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
import zipfile

PREFIX = "/zoo/v1/public/models/"


def declared_sizes_patch(data, declared):
    """Overwrites the uncompressed size of the named entries, in the central
    directory and in their local headers, with the size they are to claim."""
    end = data.rfind(b"PK\x05\x06")
    count = int.from_bytes(data[end + 10:end + 12], "little")
    position = int.from_bytes(data[end + 16:end + 20], "little")
    for _ in range(count):
        name_length, extra_length, comment_length = (
            int.from_bytes(data[position + at:position + at + 2], "little") for at in (28, 30, 32))
        name = data[position + 46:position + 46 + name_length].decode()
        if name in declared:
            size = declared[name].to_bytes(4, "little")
            data[position + 24:position + 28] = size
            local = int.from_bytes(data[position + 42:position + 46], "little")
            data[local + 22:local + 26] = size
        position += 46 + name_length + extra_length + comment_length


def build_archive(model):
    if "archive_text" in model:
        return model["archive_text"].encode()
    buffer = io.BytesIO()
    declared = {}
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        for name, text in model.get("files", {}).items():
            archive.writestr(name, text)
        for entry in model.get("entries", []):
            info = zipfile.ZipInfo(entry["name"])
            info.create_system = 3
            if "symlink" in entry:
                info.external_attr = (0o120777 << 16)
                archive.writestr(info, entry["symlink"])
            elif "zeros" in entry:
                info.external_attr = (0o100644 << 16)
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, bytes(entry["zeros"]))
                if "declared" in entry:
                    declared[entry["name"]] = entry["declared"]
            elif "random" in entry:
                info.external_attr = (0o100644 << 16)
                archive.writestr(info, os.urandom(entry["random"]))
            else:
                info.external_attr = (0o100644 << 16)
                archive.writestr(info, entry.get("data", ""))
    data = bytearray(buffer.getvalue())
    declared_sizes_patch(data, declared)
    if model.get("corrupt"):
        # Stored entries: the first entry's data follows its 30-byte header and name.
        name_length = int.from_bytes(data[26:28], "little")
        extra_length = int.from_bytes(data[28:30], "little")
        data[30 + name_length + extra_length] ^= 0xFF
    return bytes(data)


class State:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.config_text = None
        self.failures = {}

    def config(self):
        with open(os.path.join(self.directory, "config.json")) as f:
            text = f.read()
        with self.lock:
            if text != self.config_text:
                self.config_text = text
                self.failures = {}
        return json.loads(text)

    def take_failure(self, config, kind):
        fail = config.get("fail", {}).get(kind)
        if not fail:
            return None
        with self.lock:
            count = self.failures.get(kind, 0)
            if count >= fail.get("times", 1):
                return None
            self.failures[kind] = count + 1
        return fail

    def record(self, entry):
        with self.lock:
            with open(os.path.join(self.directory, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type="application/json", length=True, cut_short=False):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            if length:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2] if cut_short else body)
            self.wfile.flush()
            self.close_connection = True

        def detail(self, status, text):
            self.answer(status, json.dumps({"detail": text}).encode())

        def do_GET(self):
            config = state.config()
            url = urllib.parse.urlsplit(self.path)
            path = urllib.parse.unquote(url.path)
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            kind = "check" if path.endswith("/check") else "download"
            token = self.headers.get("token")
            state.record({
                "kind": kind, "path": path, "raw_query": url.query,
                "checksum": query.get("checksum", [None])[0],
                "token_present": token is not None,
                "token_ok": token == config.get("token", ""),
                "kz_version": self.headers.get("kz_version"),
                "accept": self.headers.get("accept"),
            })
            time.sleep(config.get("delay_s", {}).get(kind, 0.0))
            if token != config.get("token", ""):
                return self.detail(401, "invalid token")
            if self.headers.get("kz_version") != "1.4.0":
                return self.detail(400, "unsupported client version")
            fail = state.take_failure(config, kind)
            if fail:
                if "detail" in fail:
                    return self.detail(fail["status"], fail["detail"])
                return self.answer(fail["status"], b"failure", "text/plain")
            if not path.startswith(PREFIX):
                return self.detail(404, "unknown path")
            name = path[len(PREFIX):]
            if kind == "check":
                name = name[: -len("/check")]
            model = config.get("models", {}).get(name)
            if model is None:
                return self.detail(404, "Model not found")
            if kind == "check":
                body = config.get("check_body", {"status": query.get("checksum", [""])[0] == model["checksum"]})
                return self.answer(200, json.dumps(body).encode())
            return self.answer(200, build_archive(model), "application/octet-stream",
                               length=not config.get("no_content_length", False),
                               cut_short=config.get("cut_short", False))

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--lifetime", type=float, default=300.0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # clients that hang up early (time-outs under test) are expected

    server = Server(("127.0.0.1", 0), make_handler(State(args.dir)))
    server.daemon_threads = True
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    parent = os.getppid()
    print(server.server_address[1], flush=True)

    def watchdog():
        deadline = time.monotonic() + args.lifetime
        while os.getppid() == parent and time.monotonic() < deadline:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watchdog, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
