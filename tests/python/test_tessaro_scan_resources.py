"""Server scans within the descriptors a process may open: every live server
is found under a low limit of open files (or the scan says why it could not
ask), and a scan interrupted while its names are being resolved gives its
descriptors back at once and leaves no more threads behind however often it
is interrupted, so the next scan still finds a live server."""

import contextlib
import json
import os
import re
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from corvex_support import interruptible, script_environment


class PingServers:
    """Task-server stand-ins on several loopback addresses sharing one port, served by one thread:
    every framed request gets a success reply, delay_s after it arrived."""

    REPLY = json.dumps({"VERSION": 4, "success": True}).encode()

    def __init__(self, addresses, delay_s=0.0):
        self.delay_s = delay_s
        self.listeners = self._bind(addresses)
        self.port = self.listeners[0].getsockname()[1]
        self.selector = selectors.DefaultSelector()
        self.wake_read, self.wake_write = socket.socketpair()
        self.selector.register(self.wake_read, selectors.EVENT_READ, None)
        for listener in self.listeners:
            listener.listen(128)
            listener.setblocking(False)
            self.selector.register(listener, selectors.EVENT_READ, "listener")
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _bind(addresses):
        for _ in range(20):
            listeners = []
            try:
                for address in addresses:
                    listener = socket.socket()
                    listeners.append(listener)
                    listener.bind((address, listeners[0].getsockname()[1] if len(listeners) > 1 else 0))
                return listeners
            except OSError:
                for listener in listeners:
                    listener.close()  # the port is taken on another address: another one
        pytest.fail("no port free on every address")

    def _serve(self):
        pending = {}
        replies = []  # (when, connection), in the order the requests came
        while True:
            now = time.monotonic()
            while replies and replies[0][0] <= now:
                _, connection = replies.pop(0)
                if connection in pending:
                    connection.setblocking(True)
                    connection.sendall(struct.pack(">I", len(self.REPLY)) + self.REPLY)
                    connection.setblocking(False)
            timeout = max(0.0, replies[0][0] - now) if replies else None
            for key, _ in self.selector.select(timeout):
                if key.data is None:
                    return
                if key.data == "listener":
                    try:
                        connection, _ = key.fileobj.accept()
                    except BlockingIOError:
                        continue
                    connection.setblocking(False)
                    pending[connection] = b""
                    self.selector.register(connection, selectors.EVENT_READ, "connection")
                    continue
                connection = key.fileobj
                try:
                    chunk = connection.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.selector.unregister(connection)
                    del pending[connection]
                    connection.close()
                    continue
                buffered = pending[connection] + chunk
                while len(buffered) >= 4 and len(buffered) >= 4 + struct.unpack(">I", buffered[:4])[0]:
                    buffered = buffered[4 + struct.unpack(">I", buffered[:4])[0]:]
                    replies.append((time.monotonic() + self.delay_s, connection))
                pending[connection] = buffered

    def close(self):
        self.wake_write.send(b"x")
        self.thread.join(30)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.wake_write.close()
        self.selector.close()


@contextlib.contextmanager
def ping_servers(addresses, delay_s=0.0):
    servers = PingServers(addresses, delay_s)
    try:
        yield servers
    finally:
        servers.close()


SUBNET_SCRIPT = r'''
import json
import os
import re
import resource
import sys

import Tessaro

subnet, netmask, allowed = sys.argv[1], sys.argv[2], sys.argv[3]
# A number of open files, or "+n": n more than are open now.
limit = len(os.listdir("/proc/self/fd")) - 1 + int(allowed[1:]) if allowed.startswith("+") else int(allowed)
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
try:
    print(json.dumps({"found": [[host, int(status)] for host, status in Tessaro.detect_subnet_servers(subnet, netmask)]}))
except RuntimeError as error:
    print(json.dumps({"error": str(error)}))
'''


def subnet_scan(subnet, netmask, allowed):
    done = subprocess.run([sys.executable, "-c", SUBNET_SCRIPT, subnet, netmask, allowed], env=script_environment(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("netmask, hosts, allowed", [
    # 62 live servers, each probe's client holding several descriptors, with 200 files allowed.
    ("255.255.255.192", 62, "200"),
    # Every host of a /24 live, with the usual limit of 1024 open files.
    ("255.255.255.0", 254, "1024"),
])
def test_every_live_server_is_found_under_a_low_limit_of_open_files(netmask, hosts, allowed):
    addresses = ["127.1.0.%d" % host for host in range(1, hosts + 1)]
    # Each ping is answered half a second late: the probes of a window hold their clients together.
    with ping_servers(addresses, delay_s=0.5) as servers:
        outcome = subnet_scan("127.1.0.9:%d" % servers.port, netmask, allowed)
    expected = sorted(["%s:%d" % (address, servers.port), 0] for address in addresses)
    assert sorted(outcome.get("found", [])) == expected, outcome.get("error")


def test_a_scan_that_cannot_ask_for_want_of_descriptors_says_so():
    with ping_servers(["127.1.0.1"]) as servers:
        # Fewer descriptors left than one probe's client needs.
        outcome = subnet_scan("127.1.0.1:%d" % servers.port, "255.255.255.255", "+4")
    assert "error" in outcome, outcome
    assert "could not probe 127.1.0.1:%d" % servers.port in outcome["error"]
    assert os.strerror(24) in outcome["error"]  # EMFILE: too many open files


INTERRUPTED_SCRIPT = r'''
import json
import os
import re
import resource
import signal
import sys
import threading

import Tessaro

port, allowed, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (min(allowed, hard), hard))


def counts():
    return [len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))]


report = {"before": counts(), "rounds": []}
for _ in range(rounds):
    # Ctrl-C a second into the scan, while its names are being resolved (each takes a minute).
    timer = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        try:
            Tessaro.detect_hostname_servers("kz-slow-host:" + port, 1, 100, 3)
            outcome = "not interrupted"
        except KeyboardInterrupt:
            outcome = "interrupted"
        timer.cancel()
        timer.join()
    except KeyboardInterrupt:
        outcome = "returned before the interruption"
        timer.join()
    report["rounds"].append([outcome] + counts())
report["by address"] = [[host, int(status)] for host, status in
                        Tessaro.detect_subnet_servers("127.0.0.1:" + port, "255.255.255.255")]
if rounds == 1:
    report["by name"] = [[host, int(status)] for host, status in
                         Tessaro.detect_hostname_servers("localhost:" + port, 0, 0, 0)]
print(json.dumps(report))
'''


@pytest.mark.parametrize("rounds, allowed", [(5, 1024), (5, 4096), (1, 1024)],
                         ids=["five times with 1024 files", "five times with 4096 files",
                              "once, then by name"])
def test_an_interrupted_scan_leaves_no_descriptors_and_a_bounded_number_of_threads(build_dir, rounds, allowed):
    resolver = build_dir / "tests" / "libkz_slow_resolver.so"
    preload = " ".join(part for part in (os.environ.get("LD_PRELOAD", ""), str(resolver)) if part)
    environment = script_environment(LD_PRELOAD=preload, KZ_SLOW_RESOLVE_PREFIX="kz-slow-", KZ_SLOW_RESOLVE_S="60")
    with ping_servers(["127.0.0.1"]) as server:
        done = subprocess.run(interruptible([sys.executable, "-c", INTERRUPTED_SCRIPT, str(server.port), str(allowed),
                                             str(rounds)]),
                              env=environment, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout)
    threads_before, descriptors_before = report["before"]
    for number, (outcome, threads, descriptors) in enumerate(report["rounds"], 1):
        assert outcome == "interrupted", (number, report)
        # Given back at once (a few for the module's log and trace files, opened at its first use).
        assert descriptors <= descriptors_before + 4, (number, report)
        # The name look-ups still under way hold threads of one shared set of at most 192, however often
        # the scan was interrupted (a few more for the interpreter's own).
        assert threads <= threads_before + 192 + 4, (number, report)
    live = ["127.0.0.1:%d" % server.port, 0]
    assert report["by address"] == [live]
    if "by name" in report:
        assert report["by name"] == [["localhost:%d" % server.port, 0]]


STARVED_SCRIPT = r'''
import json
import os
import re
import signal
import sys
import threading
import time

import Tessaro

port = sys.argv[1]


def resolver_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as comm:
                names.append(comm.read().strip())
        except OSError:
            pass  # ended meanwhile
    return names.count("KZResolver")


def scan_until_sigint(seconds, scan):
    """scan(), ended by Ctrl-C after seconds if it has not returned by then."""
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        try:
            outcome = {"found": [[host, int(status)] for host, status in scan()]}
        except KeyboardInterrupt:
            outcome = {"interrupted": True}
        except RuntimeError as error:
            outcome = {"error": str(error)}
        timer.cancel()
        timer.join()
    except KeyboardInterrupt:
        outcome["interrupted late"] = True
        timer.join()
    return outcome


report = {"rounds": []}
# Three scans of names nobody answers, each interrupted while its look-ups are under way.
for prefix in ("kz-slow-a", "kz-slow-b", "kz-slow-c"):
    report["rounds"].append(scan_until_sigint(1.0, lambda: Tessaro.detect_hostname_servers(
        prefix + ":" + port, 1, 100, 3)))
end = time.monotonic() + 60
while resolver_threads() < 192 and time.monotonic() < end:
    time.sleep(0.05)
report["resolver threads"] = resolver_threads()
# A scan of a name the service would answer; one that waits for ever is ended after a minute.
report["last"] = scan_until_sigint(60.0, lambda: Tessaro.detect_hostname_servers("localhost:" + port, 0, 0, 0))
print(json.dumps(report))
'''


def test_a_scan_that_finds_every_look_up_thread_held_by_abandoned_scans_says_the_name_service_is_busy(build_dir):
    resolver = build_dir / "tests" / "libkz_slow_resolver.so"
    preload = " ".join(part for part in (os.environ.get("LD_PRELOAD", ""), str(resolver)) if part)
    # The slow names are never answered while the test runs.
    environment = script_environment(LD_PRELOAD=preload, KZ_SLOW_RESOLVE_PREFIX="kz-slow-", KZ_SLOW_RESOLVE_S="3600")
    with ping_servers(["127.0.0.1"]) as server:
        done = subprocess.run(interruptible([sys.executable, "-c", STARVED_SCRIPT, str(server.port)]),
                              env=environment, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout)
    assert report["rounds"] == [{"interrupted": True}] * 3, report
    assert report["resolver threads"] == 192, report  # every thread holds an abandoned look-up
    error = report["last"].get("error", "")
    assert re.fullmatch(r"Looking up localhost: name service busy: \d+ earlier look-ups still waiting for an answer",
                        error), report


CONCURRENT_SCRIPT = r'''
import json
import resource
import sys
import threading

import Tessaro

subnet, netmask, allowed, scans = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
resource.setrlimit(resource.RLIMIT_NOFILE, (allowed, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
outcomes = [None] * scans


def scan(number):
    try:
        outcomes[number] = {"found": sorted([host, int(status)]
                                            for host, status in Tessaro.detect_subnet_servers(subnet, netmask))}
    except RuntimeError as error:
        outcomes[number] = {"error": str(error)}


threads = [threading.Thread(target=scan, args=(number,)) for number in range(scans)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(outcomes))
'''


def test_scans_on_several_threads_under_a_low_limit_of_open_files_all_find_every_live_server():
    addresses = ["127.1.0.%d" % host for host in range(1, 51)]
    # Each ping is answered a little late, so that the scans' probes hold their clients together.
    with ping_servers(addresses, delay_s=0.05) as servers:
        done = subprocess.run([sys.executable, "-c", CONCURRENT_SCRIPT, "127.1.0.1:%d" % servers.port,
                               "255.255.255.192", "48", "8"],
                              env=script_environment(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    expected = sorted(["%s:%d" % (address, servers.port), 0] for address in addresses)
    for number, outcome in enumerate(json.loads(done.stdout)):
        assert outcome == {"found": expected}, (number, outcome.get("error"))
