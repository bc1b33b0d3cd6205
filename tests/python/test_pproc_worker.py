"""The Python post-processing worker driven directly over ZeroMQ with
MessagePack, as the core side drives it."""

import hashlib
import hmac
import os
import pathlib
import socket
import stat
import subprocess
import sys
import time

import msgpack
import numpy as np
import pytest
import zmq

from task_server_support import free_port

SCRIPTS = pathlib.Path(__file__).resolve().parents[1] / "pyworkers" / "scripts"
SECRET = "pytest-secret"


def worker_command(build_dir, port, parent_pid, memory_mb=512, time_limit=1.0):
    script = pathlib.Path(build_dir) / "python" / "pproc_worker.py"
    if not script.exists():
        pytest.skip(f"{script} is missing; build the project first")
    return [
        "/usr/bin/python3", str(script), "--parent_pid", str(parent_pid), "--port_id", str(port),
        "--protocol", "tcp", "--ipc_dir", "tmp", "--memory_limit_MB", str(memory_mb),
        "--time_limit_sec", "%f" % time_limit,
    ]


def keyed_hash(secret, message):
    return hmac.new(secret.encode(), message, hashlib.sha256).digest()


def token(secret, sequence, action):
    return keyed_hash(secret, b"KZ pool request\n" + sequence.to_bytes(8, "big") + action.encode())


class Client:
    """Asks as the pool does: requests other than "get_info" carry the next
    sequence number and its token."""

    def __init__(self, port_or_endpoint):
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.REQ)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVTIMEO, 10000)
        endpoint = port_or_endpoint if isinstance(port_or_endpoint, str) else "tcp://127.0.0.1:%d" % port_or_endpoint
        self.socket.connect(endpoint)
        self.sequence = 0

    def ask(self, request, secret=SECRET):
        if secret is not None and request["action"] != "get_info":
            self.sequence += 1
            request = dict(request, seq=self.sequence, auth=token(secret, self.sequence, request["action"]))
        return self.send(request)

    def send(self, request):
        self.socket.send(msgpack.packb(request, use_bin_type=True))
        return msgpack.unpackb(self.socket.recv(), raw=False)

    def close(self):
        self.socket.close()
        self.context.term()


def worker_env(**settings):
    """The environment a worker gets: this one without a sanitizer runtime
    preloaded for the modules under test (the worker is plain Python, and an
    address-space limit cannot coexist with such a runtime's reservations)."""
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "KZ_PPROC_SECRET")}
    env.update(settings)
    return env


@pytest.fixture
def worker(build_dir, tmp_path):
    port = free_port()
    env = worker_env(KZ_PPROC_SECRET=SECRET, KZ_TEST_IMPORT_MARKER=str(tmp_path / "imported"))
    process = subprocess.Popen(worker_command(build_dir, port, os.getpid()), env=env)
    client = Client(port)
    try:
        assert client.ask({"action": "get_info"})["data"]["pid"] == process.pid
        yield client, process, port
    finally:
        client.close()
        process.kill()
        process.wait()


def tensor_entry(array):
    return {"nd": True, "type": str(array.dtype), "kind": "", "shape": list(array.shape), "data": array.tobytes()}


def details_entry(array, name, index):
    return {"name": name, "index": index, "shape": list(array.shape), "dtype": str(array.dtype)}


def test_get_info_reports_the_process_its_address_and_limit(worker):
    client, process, port = worker
    reply = client.ask({"action": "get_info"})
    assert reply == {"rv": "OK", "data": {"pid": process.pid, "binded_addr": "tcp://127.0.0.1:%d" % port,
                                          "time_limit": 1.0}}


def test_binds_the_loopback_interface_only(worker):
    _client, _process, port = worker
    listening = []
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            address, local_port = local.split(":")
            if int(local_port, 16) == port and state == "0A":
                listening.append(address)
    assert listening == ["0100007F"]


def test_forward_runs_the_script_on_float_and_byte_tensors(worker):
    client, process, _port = worker
    loaded = client.ask({"action": "add_pp", "pp_path": str(SCRIPTS / "tensor_stats.py"),
                         "json_config": {"POST_PROCESS": [{"ScriptFactor": 3.0}]}})
    assert loaded["rv"] == "OK", loaded
    pp_id = loaded["data"]["pp_id"]
    rng = np.random.default_rng(7)
    floats = rng.standard_normal((3, 5)).astype(np.float32)
    pixels = rng.integers(0, 256, size=(2, 4, 3), dtype=np.uint8)
    reply = client.ask({"action": "forward", "pp_id": pp_id,
                        "tensor_list": [tensor_entry(floats), tensor_entry(pixels)],
                        "details_list": [details_entry(floats, "a", 0), details_entry(pixels, "b", 4)]})
    assert reply["rv"] == "OK", reply
    data = reply["data"]
    assert data["pid"] == process.pid
    assert data["dtypes"] == ["float32", "uint8"]
    assert data["shapes"] == [[3, 5], [2, 4, 3]]
    assert data["names"] == ["a", "b"] and data["indices"] == [0, 4]
    np.testing.assert_allclose(data["scaled_sums"], [floats.astype(np.float64).sum() * 3.0,
                                                    pixels.astype(np.float64).sum() * 3.0])
    np.testing.assert_array_equal(np.array(data["row_max"][0]), floats.max(axis=-1).astype(np.float64))
    np.testing.assert_array_equal(np.array(data["row_max"][1]), pixels.max(axis=-1))

    assert client.ask({"action": "release_pp", "pp_id": pp_id})["rv"] == "OK"
    gone = client.ask({"action": "forward", "pp_id": pp_id, "tensor_list": [], "details_list": []})
    assert (gone["rv"], gone["err_code"]) == ("Err", 2)
    assert client.ask({"action": "release_pp", "pp_id": pp_id})["err_code"] == 2


def test_challenge_is_answered_with_the_keyed_hash_never_the_secret(worker):
    client, process, _port = worker
    challenge = os.urandom(32)
    reply = client.ask({"action": "get_info", "challenge": challenge})
    assert reply["data"]["pid"] == process.pid
    assert reply["data"]["proof"] == keyed_hash(SECRET, b"KZ worker proof\n" + challenge)
    assert SECRET.encode() not in msgpack.packb(reply, use_bin_type=True)
    for bad in ("a text", b"short", 12):
        assert client.ask({"action": "get_info", "challenge": bad})["err_code"] == 6


def test_requests_without_a_fresh_token_are_refused_and_load_nothing(worker, tmp_path):
    client, _process, _port = worker
    marker = tmp_path / "imported"  # made by the script when it is loaded (path in the worker's environment)
    add = {"action": "add_pp", "pp_path": str(SCRIPTS / "marks_import.py"), "json_config": {}}
    refused = [
        add,
        dict(add, secret=SECRET),  # the secret itself is no token
        dict(add, seq=1, auth=token("wrong", 1, "add_pp")),
        dict(add, seq=1, auth=token(SECRET, 1, "forward")),
        dict(add, seq=1, auth=token(SECRET, 1, "add_pp").hex()),
        dict(add, seq=True, auth=token(SECRET, 1, "add_pp")),
    ]
    for request in refused:
        reply = client.send(request)
        assert (reply["rv"], reply["err_code"]) == ("Err", 7), (request, reply)
    assert not marker.exists()
    fresh = dict(add, seq=3, auth=token(SECRET, 3, "add_pp"))
    loaded = client.send(fresh)
    assert loaded["rv"] == "OK" and marker.exists()
    assert client.send(fresh)["err_code"] == 7  # a token is accepted once
    assert client.send(dict(add, seq=2, auth=token(SECRET, 2, "add_pp")))["err_code"] == 7


def start_reporting(build_dir, port, tmp_path):
    """A worker started as the pool starts it: a report pipe, its standard
    error into a pipe until the report, and a standard error to keep (a file)."""
    report_read, report_write = os.pipe()
    errors_read, errors_write = os.pipe()
    kept = open(tmp_path / "kept-stderr", "w+b")
    env = worker_env(KZ_PPROC_SECRET=SECRET, KZ_PPROC_REPORT_FD=str(report_write),
                     KZ_PPROC_STDERR_FD=str(kept.fileno()))
    process = subprocess.Popen(worker_command(build_dir, port, os.getpid()), env=env, stderr=errors_write,
                               pass_fds=(report_write, kept.fileno()))
    os.close(report_write)
    os.close(errors_write)
    with os.fdopen(report_read, "rb") as report:
        line = report.readline()
    return process, line, os.fdopen(errors_read, "rb"), kept


def test_reports_its_port_and_keeps_the_standard_error_it_was_given(build_dir, tmp_path):
    port = free_port()
    process, line, errors, kept = start_reporting(build_dir, port, tmp_path)
    try:
        assert line == b"port %d\n" % port
        assert errors.read() == b""  # closed by the worker with its report
        noisy = tmp_path / "noisy.py"
        noisy.write_text("import sys\n"
                         "class PostProcessor:\n"
                         "    def __init__(self, config):\n"
                         "        print('a word from the script', file=sys.stderr, flush=True)\n")
        client = Client(port)
        try:
            assert client.ask({"action": "add_pp", "pp_path": str(noisy), "json_config": {}})["rv"] == "OK"
        finally:
            client.close()
        kept.seek(0)
        assert b"a word from the script" in kept.read()
    finally:
        process.kill()
        process.wait()
        errors.close()
        kept.close()


def test_reports_a_port_that_another_program_holds(build_dir, tmp_path):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    process, line, errors, kept = start_reporting(build_dir, port, tmp_path)
    try:
        assert line == b"busy %d\n" % port
        assert process.wait(timeout=60) == 3
        assert b"cannot bind" in errors.read()
    finally:
        process.kill()
        process.wait()
        errors.close()
        kept.close()
        holder.close()


def test_time_limit_answers_err_code_1_and_the_worker_serves_on(worker):
    client, _process, _port = worker
    pp_id = client.ask({"action": "add_pp", "pp_path": str(SCRIPTS / "misbehave.py"),
                        "json_config": {"POST_PROCESS": [{}]}})["data"]["pp_id"]

    def frame(mode):
        array = np.array([mode], dtype=np.int32)
        return client.ask({"action": "forward", "pp_id": pp_id, "tensor_list": [tensor_entry(array)],
                           "details_list": [details_entry(array, "mode", 0)]})

    started = time.monotonic()
    reply = frame(1)
    assert (reply["rv"], reply["err_code"]) == ("Err", 1), reply
    assert time.monotonic() - started < 8.0  # the script sleeps 60 s; the limit is 1 s
    memory = frame(2)
    assert (memory["rv"], memory["err_code"]) == ("Err", 5), memory
    raised = frame(3)
    assert raised["err_code"] == 3 and "ValueError" in raised["msg"], raised
    assert frame(0)["data"]["served"] == 0


def test_malformed_requests_get_an_error_reply(worker):
    client, _process, _port = worker
    client.socket.send(b"\xc1")
    assert msgpack.unpackb(client.socket.recv())["err_code"] == 6
    assert client.ask({"action": "launch"})["err_code"] == 6
    wrong = client.ask({"action": "forward", "pp_id": "x", "tensor_list": "no", "details_list": []})
    assert wrong["rv"] == "Err"


def test_exits_when_its_parent_is_gone(build_dir):
    port = free_port()
    # An intermediate process starts the worker as its own child and exits at once.
    starter = (
        "import os, subprocess, sys\n"
        "command = sys.argv[1:]\n"
        "command[command.index('PARENT')] = str(os.getpid())\n"
        "print(subprocess.Popen(command).pid, flush=True)\n"
    )
    env = worker_env(KZ_PPROC_SECRET=SECRET)
    output = subprocess.run([sys.executable, "-c", starter] + worker_command(build_dir, port, "PARENT"),
                            env=env, capture_output=True, text=True, check=True).stdout
    worker_pid = int(output.strip())
    deadline = time.monotonic() + 20.0
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % worker_pid) as stat:
                if stat.read().split(")")[-1].split()[0] == "Z":
                    break
        except FileNotFoundError:
            break
        time.sleep(0.1)
    else:
        os.kill(worker_pid, 9)
        pytest.fail("the worker outlived its parent")


def test_refuses_to_serve_without_a_secret(build_dir):
    env = worker_env()
    completed = subprocess.run(worker_command(build_dir, free_port(), os.getpid()), env=env,
                               capture_output=True, text=True, timeout=60)
    assert completed.returncode == 2
    assert "KZ_PPROC_SECRET" in completed.stderr


def ipc_worker_command(build_dir, directory, parent_pid, number=6120):
    """A worker that listens on the socket pproc_<number> in directory."""
    command = worker_command(build_dir, number, parent_pid)
    command[command.index("--protocol") + 1] = "ipc"
    command[command.index("--ipc_dir") + 1] = str(directory)
    return command


def test_an_ipc_worker_serves_on_a_socket_in_a_directory_only_its_user_may_enter(build_dir, tmp_path):
    directory = tmp_path / "sockets"
    directory.mkdir(mode=0o700)
    process = subprocess.Popen(ipc_worker_command(build_dir, directory, os.getpid()),
                               env=worker_env(KZ_PPROC_SECRET=SECRET))
    endpoint = "ipc://%s/pproc_6120" % directory
    client = Client(endpoint)
    try:
        reply = client.ask({"action": "get_info"})
        assert reply["data"]["pid"] == process.pid
        assert reply["data"]["binded_addr"] == endpoint
        assert stat.S_ISSOCK(os.lstat(directory / "pproc_6120").st_mode)
    finally:
        client.close()
        process.kill()
        process.wait()


@pytest.mark.parametrize("make, told", [
    (lambda at: at.mkdir(mode=0o755) or at.chmod(0o755), "with mode 0755, not this user's alone"),
    (lambda at: (at.parent / "elsewhere").mkdir(mode=0o700) or at.symlink_to(at.parent / "elsewhere"),
     "it is not a directory"),
    (lambda at: None, "cannot look at it"),
], ids=["open to others", "a link", "missing"])
def test_an_ipc_worker_refuses_a_directory_others_may_enter(build_dir, tmp_path, make, told):
    directory = tmp_path / "sockets"
    make(directory)
    completed = subprocess.run(ipc_worker_command(build_dir, directory, os.getpid()),
                               env=worker_env(KZ_PPROC_SECRET=SECRET), capture_output=True, text=True, timeout=60)
    assert completed.returncode == 2
    assert told in completed.stderr
    assert not os.path.exists(directory / "pproc_6120")
