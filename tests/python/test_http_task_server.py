"""The HTTP task server of the stand-alone server program, driven as its
clients drive it: curl for the control routes (from 127.0.0.2 to play a
remote peer), the Python websockets client and a raw socket client for the
WebSocket inference stream."""

import asyncio
import json
import os
import socket
import struct
import subprocess
import time

import msgpack
import pytest
import websockets

from http_server_support import RawWebSocket, curl, server, start_http, zoo  # noqa: F401 (fixtures)
from task_server_support import DUMMY_MODEL, foreign_program_env, zoo_model_write

REMOTE_PEER = "127.0.0.2"


# ---------------------------------------------------------------- helpers


def answer_json(port, method, path, body=None, **options):
    status, text, _ = curl(port, method, path, body, **options)
    return status, json.loads(text)


def trace_levels_set(port, **levels):
    status, _ = answer_json(port, "POST", "/v1/trace_manage", json.dumps({"config_set": levels}))
    assert status == 200


def trace_text(port):
    status, answer = answer_json(port, "POST", "/v1/trace_manage", json.dumps({"trace_read": {}}))
    assert status == 200
    return answer["trace_read"]


def still_serving(process):
    return process.poll() is None and curl(process.port, "GET", "/v1/system_info")[0] == 200


# ---------------------------------------------------------------- control routes

INFO_ARGS = {"dev_idx": 0, "fw": True, "hw": True, "pwr": True, "req_type": "info", "stats": True, "sw": True}
PWC_QUERY = "req_type=pwc&control=1&opstat=2&op=3&sfx=a&val=5&dev_idx=0"
PWC_ARGS = {"control": 1, "dev_idx": 0, "ign": False, "op": 3, "opstat": 2, "req_type": "pwc", "sfx": "a", "val": 5}


@pytest.mark.parametrize(
    "query, status, expected",
    [
        ("req_type=info&dev_idx=0", 200, INFO_ARGS),
        (PWC_QUERY, 200, PWC_ARGS),
        (PWC_QUERY.replace("val=5", "val=4294967297"), 200, dict(PWC_ARGS, val=1)),
        (PWC_QUERY.replace("control=1", "control=7x"), 200, dict(PWC_ARGS, control=7)),
        (PWC_QUERY.replace("sfx=a", "sfx=a%20b%26c"), 200, dict(PWC_ARGS, sfx="a b&c")),
        (PWC_QUERY.replace("control=1", "control=x"), 500, "stoi"),
        ("req_type=regrd&dev_idx=0", 400, "Invalid Request"),
        ("dev_idx=0", 500, "'req_type' is missing"),
        ("req_type=info", 500, "'dev_idx' is missing"),
        ("req_type=info&dev_idx=%zz", 500, None),
    ],
)
def test_device_control_query_reaches_the_plugin_exactly(server, query, status, expected):
    got, text, _ = curl(server.port, "GET", "/v1/dev_ctrl?" + query)
    assert got == status, text
    if status == 200:
        assert json.loads(text) == {"response": {"echo": expected, "fixture": "tarn"}}
    elif status == 400:
        assert text == expected
    else:
        answer = json.loads(text)
        assert answer["success"] is False
        if expected:
            assert expected in answer["msg"]
    assert still_serving(server)


@pytest.mark.parametrize("body, status", [('{"args": {"req_type": "info"}}', 400), ("{not json", 500)])
def test_device_control_by_post_is_refused(server, body, status):
    got, text, _ = curl(server.port, "POST", "/v1/dev_ctrl", body)
    assert got == status
    if status == 400:
        assert text == "Invalid Request"
    else:
        assert json.loads(text)["success"] is False


def test_sleeps_answer_from_a_timer_without_holding_workers(server):
    # More long sleeps than the server has workers: the short ones must still
    # answer while every long one waits.
    long_sleeps = [
        subprocess.Popen(["curl", "-s", "-X", "POST", f"http://127.0.0.1:{server.port}/v1/sleep/4000"],
                         stdout=subprocess.PIPE, text=True, env=foreign_program_env())
        for _ in range((os.cpu_count() or 2) + 2)
    ]
    try:
        for value in ("0", "-5", "0.0004"):
            assert curl(server.port, "POST", f"/v1/sleep/{value}")[:2] == (200, "null")
        assert all(sleeper.poll() is None for sleeper in long_sleeps)
        began = time.monotonic()
        assert curl(server.port, "POST", "/v1/sleep/250")[:2] == (200, "null")
        assert time.monotonic() - began >= 0.25
        for sleeper in long_sleeps:
            assert sleeper.communicate(timeout=60)[0] == "null"
    finally:
        for sleeper in long_sleeps:
            if sleeper.poll() is None:
                sleeper.kill()
                sleeper.wait()
    status, text, _ = curl(server.port, "POST", "/v1/sleep/abc")
    assert status == 400 and json.loads(text)["success"] is False


def http_answer(reader):
    """(status, body) of the next answer on a connection."""
    status = int(reader.readline().split()[1])
    length = 0
    while (line := reader.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode().partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    return status, reader.read(length)


@pytest.mark.parametrize(
    "count, first_waits",
    [
        # Answered as soon as each is read.
        (3, False),
        (40, False),
        # The first answer waits on a timer, so those behind it are ready first.
        (40, True),
    ],
)
def test_pipelined_requests_are_all_answered_in_order(server, count, first_waits):
    requests = [b"GET /v1/none/%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % index for index in range(count)]
    if first_waits:
        requests[0] = b"POST /v1/sleep/300 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as sock:
        sock.sendall(b"".join(requests))
        reader = sock.makefile("rb")
        for index in range(count):
            status, body = http_answer(reader)
            if first_waits and index == 0:
                assert (status, body) == (200, b"null")
            else:
                assert status == 404 and json.loads(body)["msg"].endswith(f"GET /v1/none/{index}"), index
        # The connection is still kept alive.
        sock.sendall(b"GET /v1/system_info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert http_answer(reader)[0] == 200


def test_pipelined_commands_take_effect_in_order(start_http, tmp_path):
    # The rescan parses a zoo of large documents: the listing pipelined
    # behind it must wait for it and list the model it found.
    zoo = tmp_path / "large_zoo"
    for index in range(24):
        zoo_model_write(zoo, f"model{index:02}", dict(DUMMY_MODEL, Padding=["p"] * 200000))
    server = start_http(zoo)
    zoo_model_write(zoo, "added", DUMMY_MODEL)
    body = b'{"rescan": true}'
    rescan = b"POST /v1/zoo_manage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    listing = b"GET /v1/modelzoo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    # The parse of 24 large documents can take a loaded machine under a
    # sanitizer more than a minute: the limit only keeps a lost answer from
    # hanging the run.
    with socket.create_connection(("127.0.0.1", server.port), timeout=600) as sock:
        sock.sendall(rescan + listing)
        reader = sock.makefile("rb")
        assert http_answer(reader)[0] == 200
        status, listed = http_answer(reader)
        assert status == 200
        assert "added" in json.loads(listed), "the listing ran before the rescan ahead of it"


def test_large_answers_reach_a_client_that_reads_them_slowly(start_http, tmp_path):
    # The limits are for a client that takes nothing of an answer (or sends
    # nothing of a request). The answer, 12 MB, is more than the kernel's
    # buffers take at once.
    zoo = tmp_path / "big_zoo"
    names = [f"model{index:02}" for index in range(48)]
    for name in names:
        zoo_model_write(zoo, name, dict(DUMMY_MODEL, Padding="p" * 250000))
    limit_s = 2
    server = start_http(zoo, KZ_SERVER_WRITE_TIMEOUT_S=str(limit_s), KZ_SERVER_REQUEST_TIMEOUT_S=str(limit_s))
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.settimeout(60)
        sock.connect(("127.0.0.1", server.port))
        sock.sendall(b"GET /v1/modelzoo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        reader = sock.makefile("rb", buffering=0)
        began = time.monotonic()
        head = b""
        while b"\r\n\r\n" not in head:
            head += reader.read(1)
        length = int(next(line for line in head.split(b"\r\n") if line.lower().startswith(b"content-length"))
                     .split(b":")[1])
        # At most 2 MiB/s: the answer takes several write limits.
        body = bytearray()
        while len(body) < length:
            chunk = reader.read(min(65536, length - len(body)))
            if not chunk:
                break
            body += chunk
            time.sleep(0.03)
        assert time.monotonic() - began > 2 * limit_s, "the answer was read faster than the test means"
        assert len(body) == length, f"cut off after {len(body)} of {length} bytes"
        assert sorted(json.loads(bytes(body))) == names


def test_model_zoo_lists_documents_and_an_empty_zoo_is_an_empty_object(start_http, zoo, tmp_path):
    status, listed = answer_json(start_http(zoo).port, "GET", "/v1/modelzoo")
    assert status == 200
    assert list(listed) == ["echo"]
    assert listed["echo"]["DEVICE"][0]["RuntimeAgent"] == "DUMMY"
    assert listed["echo"]["Checksum"] == DUMMY_MODEL["Checksum"]
    empty = tmp_path / "empty"
    empty.mkdir()
    assert answer_json(start_http(empty).port, "GET", "/v1/modelzoo") == (200, {})


def test_label_dictionary_names_are_percent_decoded(start_http, zoo):
    labels = {"0": "cat", "1": "dog é"}
    document = json.loads(json.dumps(DUMMY_MODEL))
    document["POST_PROCESS"][0]["LabelsPath"] = "labels.json"
    zoo_model_write(zoo, "my model", document)
    (zoo / "my model" / "labels.json").write_text(json.dumps(labels))
    server = start_http(zoo)
    assert answer_json(server.port, "GET", "/v1/label_dictionary/my%20model") == (200, labels)
    assert answer_json(server.port, "GET", "/v1/label_dictionary/echo") == (200, {})
    for name in ("a%2Fb", "missing", "bad%zz"):
        status, answer = answer_json(server.port, "GET", "/v1/label_dictionary/" + name)
        assert status == 500 and answer["success"] is False, name
    assert curl(server.port, "GET", "/v1/label_dictionary/a/b")[0] == 404


@pytest.mark.parametrize("body", [None, "[]", '{"exit_code": 4}'])
def test_plain_shutdown_from_the_local_host_answers_null_and_stops(server, body):
    assert curl(server.port, "POST", "/v1/shutdown", body)[:2] == (200, "null")
    assert server.wait(timeout=30) == 0
    assert server.stdout.readline() == "stopped\n"


def test_forced_shutdown_ends_the_process_without_an_answer(server):
    status, _, _ = curl(server.port, "POST", "/v1/shutdown", '{"force_shutdown": true, "exit_code": 3}')
    assert status == 0
    assert server.wait(timeout=30) == 3


@pytest.mark.parametrize(
    "body, options, message",
    [
        ('{"force_shutdown": "yes"}', {}, None),
        ('{"force_shutdown": true, "exit_code": 3}', {"interface": REMOTE_PEER}, "Server shutdown from remote"),
        (None, {"interface": REMOTE_PEER}, "Server shutdown from remote client is prohibited"),
        (None, {"headers": ["Origin: http://example.com"]}, "Server shutdown from remote client is prohibited"),
        (None, {"headers": ["Sec-Fetch-Site: cross-site"]}, "Server shutdown from remote client is prohibited"),
    ],
)
def test_refused_shutdowns_leave_the_server_running(server, body, options, message):
    status, text, headers = curl(server.port, "POST", "/v1/shutdown", body, **options)
    assert status == 500
    answer = json.loads(text)
    assert answer["success"] is False
    if message:
        assert message in answer["msg"]
    assert "access-control-allow-origin" not in headers
    assert still_serving(server)


def test_remote_peers_and_pages_get_only_the_open_routes(server):
    port = server.port
    refused = [
        ("POST", "/v1/zoo_manage", '{"rescan": true}', "model zoo management"),
        ("POST", "/v1/trace_manage", '{"config_get": true}', "trace management"),
        ("GET", "/v1/dev_ctrl?" + PWC_QUERY, None, "device control"),
    ]
    for method, path, body, operation in refused:
        for options in ({"interface": REMOTE_PEER}, {"headers": ["Origin: null"]}):
            status, text, headers = curl(port, method, path, body, **options)
            assert status == 500, (path, options)
            assert f"Server {operation} from remote client is prohibited" in json.loads(text)["msg"]
            assert "access-control-allow-origin" not in headers
        assert curl(port, method, path, body)[0] == 200, path
    for path in ("/v1/modelzoo", "/v1/system_info", "/v1/dev_ctrl?req_type=info&dev_idx=0"):
        status, _, headers = curl(port, "GET", path, interface=REMOTE_PEER, headers=["Origin: http://page"])
        assert status == 200, path
        assert headers["access-control-allow-origin"] == "*"
    status, _, headers = curl(port, "OPTIONS", "/v1/modelzoo", headers=["Origin: http://page"])
    assert status == 204 and headers["access-control-allow-methods"] == "*"
    status, _, headers = curl(port, "OPTIONS", "/v1/shutdown", headers=["Origin: http://page"])
    assert status == 403 and "access-control-allow-origin" not in headers


def test_remote_control_setting_opens_device_control_and_tracing_only(start_http, zoo):
    server = start_http(zoo, KZ_SERVER_REMOTE_CONTROL="1")
    assert curl(server.port, "GET", "/v1/dev_ctrl?" + PWC_QUERY, interface=REMOTE_PEER)[0] == 200
    assert curl(server.port, "POST", "/v1/trace_manage", '{"config_get": true}', interface=REMOTE_PEER)[0] == 200
    assert curl(server.port, "POST", "/v1/zoo_manage", '{"rescan": true}', interface=REMOTE_PEER)[0] == 500
    # A page still cannot.
    assert curl(server.port, "POST", "/v1/trace_manage", '{"config_get": true}', headers=["Origin: null"])[0] == 500


def test_access_records_carry_the_error_of_refused_requests(server):
    trace_levels_set(server.port, AIServer=2)
    curl(server.port, "GET", "/v1/dev_ctrl?req_type=regrd&dev_idx=0")
    curl(server.port, "GET", "/v1/nowhere")
    curl(server.port, "POST", "/v1/shutdown", interface=REMOTE_PEER)
    curl(server.port, "GET", "/v1/system_info")
    records = [json.loads(line[line.index("{"):]) for line in trace_text(server.port).splitlines()
               if '"protocol":"http"' in line]
    by_path = {(record["method"], record["path"]): record for record in records}
    assert by_path[("GET", "/v1/dev_ctrl")]["error"] == "Unspecified error"
    assert by_path[("GET", "/v1/dev_ctrl")]["status_code"] == 400
    assert "no route" in by_path[("GET", "/v1/nowhere")]["error"]
    shutdown = by_path[("POST", "/v1/shutdown")]
    assert shutdown["remote_ip"] == REMOTE_PEER and "prohibited" in shutdown["error"]
    assert "error" not in by_path[("GET", "/v1/system_info")]


def test_oversized_bodies_are_refused_without_harm(start_http, zoo):
    server = start_http(zoo, KZ_SERVER_MAX_MESSAGE_BYTES="1000")
    status, _, _ = curl(server.port, "POST", "/v1/trace_manage", json.dumps({"config_get": True, "pad": "x" * 2000}))
    assert status in (0, 413)
    assert curl(server.port, "POST", "/v1/trace_manage", '{"config_get": true}')[0] == 200


def answer_read(connection):
    """The status of one HTTP answer on the connection, its body read too."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        assert chunk, "the server closed the connection instead of answering"
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    length = next((int(line.split(":", 1)[1]) for line in lines if line.lower().startswith("content-length:")), 0)
    while len(rest) < length:
        chunk = connection.recv(65536)
        assert chunk, "the server closed the connection in the middle of an answer"
        rest += chunk
    assert len(rest) == length, "more than one answer came"
    return int(lines[0].split()[1])


def test_a_request_whose_body_follows_its_head_on_a_kept_alive_connection_is_answered(server):
    # An answer given within its route, then the next request's head, and its
    # body a moment later: the head must not be lost to the body.
    body = b'{"config_get": true}'
    head = b"POST /v1/trace_manage HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    head += b"Content-Length: %d\r\n\r\n" % len(body)
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for attempt in range(200):
            connection.sendall(b"GET /v1/system_info HTTP/1.1\r\nHost: x\r\n\r\n")
            assert answer_read(connection) == 200, attempt
            connection.sendall(head)
            time.sleep(0.005)
            connection.sendall(body)
            assert answer_read(connection) == 200, attempt


# ---------------------------------------------------------------- WebSocket stream


def stream_url(port):
    return f"ws://127.0.0.1:{port}/v1/stream"


async def receive_msgpack(ws):
    message = await asyncio.wait_for(ws.recv(), 60)
    assert isinstance(message, bytes), message
    return msgpack.unpackb(message)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


def test_configuration_answer_precedes_results_in_frame_order(server):
    async def scenario():
        async with websockets.connect(stream_url(server.port), max_queue=None) as ws:
            await ws.send(json.dumps({"name": "echo", "config": {"DEVICE": [{"ThreadPackSize": 3}]}}))
            frames = [{"i": i, "text": "é" * (i % 5)} for i in range(100)]
            for frame in frames:
                await ws.send(json.dumps(frame).encode())
            answer = await receive_msgpack(ws)
            assert answer["success"] is True
            assert answer["model_params"]["DEVICE"][0]["ThreadPackSize"] == 3
            assert [await receive_msgpack(ws) for _ in frames] == frames

    run(scenario())


def test_two_input_model_forwards_a_frame_per_pair_of_messages(start_http, zoo):
    document = json.loads(json.dumps(DUMMY_MODEL))
    document["PRE_PROCESS"] = [{"InputType": "Tensor"}, {"InputType": "Tensor"}]
    zoo_model_write(zoo, "pair", document)
    server = start_http(zoo)

    async def scenario():
        async with websockets.connect(stream_url(server.port)) as ws:
            await ws.send(json.dumps({"name": "pair"}))
            assert (await receive_msgpack(ws))["success"] is True
            await ws.send(b'"a0"')
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(ws.recv(), 0.5)
            for message in (b'"b0"', b'"a1"', b'"b1"'):
                await ws.send(message)
            assert await receive_msgpack(ws) == ["a0", "b0"]
            assert await receive_msgpack(ws) == ["a1", "b1"]

    run(scenario())


def test_errors_before_configuration_are_binary_and_leave_the_stream_open(server):
    async def scenario():
        async with websockets.connect(stream_url(server.port)) as ws:
            await ws.send(b"frame before configuration")
            error = await receive_msgpack(ws)
            assert error["success"] is False and "not configured" in error["msg"]
            for request in ({"name": "no_such_model"}, {"nom": "echo"}, "{not json"):
                await ws.send(request if isinstance(request, str) else json.dumps(request))
                assert (await receive_msgpack(ws))["success"] is False
            await ws.send(json.dumps({"name": "echo"}))
            assert (await receive_msgpack(ws))["success"] is True
            await ws.send(b'{"after": 1}')
            assert await receive_msgpack(ws) == {"after": 1}

    run(scenario())


@pytest.mark.parametrize("config", [5, "x", [1], True])
def test_a_config_that_is_not_an_object_is_refused_as_a_wrong_configuration(server, config):
    async def scenario():
        async with websockets.connect(stream_url(server.port)) as ws:
            await ws.send(json.dumps({"name": "echo", "config": config}))
            error = await receive_msgpack(ws)
            assert error["success"] is False and "config" in error["msg"], error
            # The stream is not configured: a right configuration still opens it.
            await ws.send(json.dumps({"name": "echo", "config": {}}))
            assert (await receive_msgpack(ws))["success"] is True
            await ws.send(b'{"after": 1}')
            assert await receive_msgpack(ws) == {"after": 1}

    run(scenario())


def test_errors_of_a_configured_stream_take_their_own_place_in_frame_order(server):
    async def scenario():
        async with websockets.connect(stream_url(server.port)) as ws:
            await ws.send(json.dumps({"name": "echo"}))
            assert (await receive_msgpack(ws))["success"] is True
            await ws.send(b'{"n": 0}')
            await ws.send(b'{"n": 1}')
            await ws.send(json.dumps({"name": "echo"}))
            await ws.send(b"")
            await ws.send(b'{"n": 2}')
            assert await receive_msgpack(ws) == {"n": 0}
            assert await receive_msgpack(ws) == {"n": 1}
            second = await receive_msgpack(ws)
            assert second["success"] is False and "already configured" in second["msg"]
            empty = await receive_msgpack(ws)
            assert empty["success"] is False and "empty data" in empty["msg"]
            assert await receive_msgpack(ws) == {"n": 2}

    run(scenario())


def test_a_model_without_inputs_is_refused_at_configuration(start_http, zoo):
    document = json.loads(json.dumps(DUMMY_MODEL))
    document["PRE_PROCESS"] = []
    zoo_model_write(zoo, "noinput", document)
    server = start_http(zoo)

    async def scenario():
        async with websockets.connect(stream_url(server.port)) as ws:
            await ws.send(json.dumps({"name": "noinput"}))
            error = await receive_msgpack(ws)
            assert error["success"] is False and "no inputs" in error["msg"]

    run(scenario())


def test_a_remote_peer_may_stream(server):
    async def scenario():
        async with websockets.connect(stream_url(server.port), local_addr=(REMOTE_PEER, 0)) as ws:
            await ws.send(json.dumps({"name": "echo"}))
            assert (await receive_msgpack(ws))["success"] is True
            await ws.send(b"[7]")
            assert await receive_msgpack(ws) == [7]

    run(scenario())


def test_many_clients_get_every_result_in_their_own_order(server):
    clients, frames = 8, 10_000

    async def client(number):
        # The server reads a stream's messages only while it has room for a
        # frame, so a ping waits behind the frames the client wrote ahead of it;
        # on a slow (sanitizer) build that can outlast the keepalive time-out.
        async with websockets.connect(stream_url(server.port), max_queue=None, ping_interval=None) as ws:
            await ws.send(json.dumps({"name": "echo"}))
            assert (await receive_msgpack(ws))["success"] is True

            async def sender():
                for index in range(frames):
                    await ws.send(b'{"c":%d,"i":%d}' % (number, index))

            sending = asyncio.ensure_future(sender())
            results = [await receive_msgpack(ws) for _ in range(frames)]
            await sending
            return results

    async def scenario():
        return await asyncio.gather(*(client(number) for number in range(clients)))

    for number, results in enumerate(run(scenario())):
        assert results == [{"c": number, "i": index} for index in range(frames)]


@pytest.mark.parametrize(
    "write, code",
    [
        (lambda ws: ws.frame(0x2, b"x", masked=False), 1002),
        (lambda ws: ws.frame(0x1, b'{"name": "echo"}', masked=False), 1002),
        (lambda ws: ws.frame(0x0, b"continuation first"), 1002),
        (lambda ws: ws.frame(0x9, b"p", fin=False), 1002),
        (lambda ws: ws.frame(0x3, b"reserved opcode"), 1002),
        (lambda ws: ws.frame(0x2, b"y" * 2000), 1009),
        (lambda ws: ws.frame(0x2, b"", length=1 << 62), 1009),
        (lambda ws: (ws.frame(0x2, b"z" * 800, fin=False), ws.frame(0x0, b"z" * 800)), 1009),
    ],
)
def test_broken_rules_close_the_stream_with_their_code(start_http, zoo, write, code):
    server = start_http(zoo, KZ_SERVER_MAX_MESSAGE_BYTES="1000")
    ws = RawWebSocket(server.port)
    write(ws)
    assert ws.close_code() == code
    assert ws.sock.recv(1) == b""
    assert still_serving(server)


def test_fragments_pings_and_a_close_with_frames_in_flight(start_http, zoo):
    document = json.loads(json.dumps(DUMMY_MODEL))
    document["DEVICE"][0]["SimulateTime_ms"] = 20
    zoo_model_write(zoo, "slow", document)
    server = start_http(zoo)
    ws = RawWebSocket(server.port)
    ws.frame(0x1, b'{"name":', fin=False)
    ws.frame(0x9, b"ping!")
    ws.frame(0x0, b' "slow"}')
    assert ws.receive() == (0xA, b"ping!")
    opcode, answer = ws.receive()
    assert opcode == 0x2 and msgpack.unpackb(answer)["success"] is True
    frames = [{"i": i, "pad": "p" * 100} for i in range(20)]
    for frame in frames:
        ws.frame(0x2, json.dumps(frame).encode())
    ws.frame(0x2, b'{"incomplete":', fin=False)
    ws.frame(0x8, struct.pack(">H", 1000))
    # Every forwarded frame's result comes before the close frame.
    results = []
    while True:
        opcode, payload = ws.receive()
        if opcode == 0x8:
            break
        results.append(msgpack.unpackb(payload))
    assert results == frames
    assert struct.unpack(">H", payload)[0] == 1000
    assert still_serving(server)


def test_a_connection_lost_mid_stream_is_cleaned_up(start_http, zoo):
    document = json.loads(json.dumps(DUMMY_MODEL))
    document["DEVICE"][0]["SimulateTime_ms"] = 20
    zoo_model_write(zoo, "slow", document)
    server = start_http(zoo)
    trace_levels_set(server.port, CoreTaskServerHttp=2)
    ws = RawWebSocket(server.port)
    ws.frame(0x1, b'{"name": "slow"}')
    ws.receive()
    for index in range(10):
        ws.frame(0x2, b"[%d]" % index)
    ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    ws.sock.close()  # a reset, no close frame
    deadline = time.monotonic() + 30
    while "Remaining connections: 0" not in trace_text(server.port):
        assert time.monotonic() < deadline, "the lost connection was never cleaned up"
        time.sleep(0.1)
    assert still_serving(server)
