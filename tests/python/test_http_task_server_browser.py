"""A page in a headless Chromium against the HTTP task server: it streams
frames to a DUMMY model over the WebSocket and reads the model list, but
cannot stop the server or manage its zoo. The page is served by a small
server of the test, to which it posts what it saw; the browser runs with a
fresh profile in a temporary directory, is ended after its report (or a
time-out), and leaves no process behind."""

import base64
import http.server
import json
import os
import pathlib
import shutil
import signal
import subprocess
import threading
import time
import urllib.parse

import msgpack
import pytest

from task_server_support import (DUMMY_MODEL, foreign_program_env, server_program_end, server_program_start,
                                 zoo_model_write)

PAGE = pathlib.Path(__file__).parent / "pages" / "stream_page.html"
BROWSER = shutil.which("chromium")
REPORT_TIMEOUT_S = 90


class PageServer(http.server.ThreadingHTTPServer):
    """Serves the page at "/page" and takes the page's report at "/report"."""

    def __init__(self):
        self.report = None
        self.reported = threading.Event()
        super().__init__(("127.0.0.1", 0), PageHandler)


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.server.report = json.loads(self.rfile.read(length))
        self.send_response(204)
        self.end_headers()
        self.server.reported.set()

    def log_message(self, *args):
        pass


def processes_in_group(group):
    """Ids of live processes whose process group is group."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            found.append(int(entry.name))
    return found


@pytest.mark.skipif(BROWSER is None, reason="chromium is not installed")
def test_a_page_streams_frames_but_cannot_stop_the_server(build_dir, tmp_path):
    zoo = tmp_path / "zoo"
    zoo_model_write(zoo, "echo", DUMMY_MODEL)
    server = server_program_start(build_dir, zoo, "http")
    pages = PageServer()
    serving = threading.Thread(target=pages.serve_forever, daemon=True)
    serving.start()
    profile = tmp_path / "profile"
    frames = [{"frame": i, "text": "é" * i} for i in range(5)]
    query = urllib.parse.urlencode({"port": server.port, "frames": json.dumps(frames)})
    browser = subprocess.Popen(
        [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
         "--disable-background-networking", f"--user-data-dir={profile}",
         f"http://127.0.0.1:{pages.server_address[1]}/page?{query}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True, env=foreign_program_env(),
    )
    try:
        assert pages.reported.wait(REPORT_TIMEOUT_S), "the page never reported"
        report = pages.report
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait(timeout=30)
        deadline = time.monotonic() + 30
        while processes_in_group(browser.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = processes_in_group(browser.pid)
        pages.shutdown()
        pages.server_close()
        still_running = server.poll() is None
        server_program_end(server)
    assert left == []

    assert report["modelzoo"]["status"] == 200
    assert list(json.loads(report["modelzoo"]["text"])) == ["echo"]
    # The refusals carry no CORS headers: the page cannot even read them.
    assert "blocked" in report["shutdown"]
    assert "blocked" in report["zoo_manage"]
    assert still_running

    messages = [msgpack.unpackb(base64.b64decode(message)) for message in report["stream"]]
    assert messages[0]["success"] is True
    assert messages[1:] == frames
