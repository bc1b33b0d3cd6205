"""The HTTP task server against the rules of RFC 9110/9112 and RFC 6455, as
independent clients and proxies hold it to them: raw requests and raw frames
over a plain socket, so that no client library mends what is sent or hides
what comes back."""

import struct

import msgpack
import pytest

from http_server_support import RawWebSocket, http_servers
from task_server_support import DUMMY_MODEL, zoo_model_write


@pytest.fixture
def zoo(tmp_path):
    directory = tmp_path / "zoo"
    directory.mkdir()
    zoo_model_write(directory, "echo", DUMMY_MODEL)
    return directory


@pytest.fixture
def start_http(build_dir):
    yield from http_servers(build_dir, KZ_PLUGINS_ALLOWED="kzt_tarn")


@pytest.fixture
def server(start_http, zoo):
    return start_http(zoo)


# ---------------------------------------------------------------- WebSocket close codes


def configured(port):
    ws = RawWebSocket(port)
    ws.frame(0x1, b'{"name": "echo"}')
    opcode, answer = ws.receive()
    assert opcode == 0x2 and msgpack.unpackb(answer)["success"] is True
    return ws


def close_answer(ws):
    """The payload of the server's close frame, then the end of the connection."""
    while True:
        opcode, payload = ws.receive()
        if opcode == 0x8:
            assert ws.sock.recv(1) == b""
            return payload


@pytest.mark.parametrize("code", [0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535])
def test_a_close_code_no_endpoint_may_send_fails_the_connection(server, code):
    ws = RawWebSocket(server.port)
    ws.frame(0x8, struct.pack(">H", code))
    assert struct.unpack(">H", close_answer(ws)[:2])[0] == 1002


@pytest.mark.parametrize("code", [1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1014, 3000, 4999])
def test_a_valid_close_code_is_echoed(server, code):
    ws = RawWebSocket(server.port)
    ws.frame(0x8, struct.pack(">H", code) + "fine é".encode())
    assert struct.unpack(">H", close_answer(ws)[:2])[0] == code


@pytest.mark.parametrize("reason", [b"\xff", b"abc\xce", b"\xed\xa0\x80", b"\xc0\xaf"])
def test_a_close_reason_that_is_not_utf8_fails_with_1007(server, reason):
    ws = RawWebSocket(server.port)
    ws.frame(0x8, struct.pack(">H", 1000) + reason)
    assert struct.unpack(">H", close_answer(ws)[:2])[0] == 1007


# ---------------------------------------------------------------- WebSocket text


def whole(text):
    return lambda ws: ws.frame(0x1, text)


def fragments(*parts):
    def write(ws):
        for index, part in enumerate(parts):
            ws.frame(0x1 if index == 0 else 0x0, part, fin=index == len(parts) - 1)
    return write


def unfinished(*parts):
    """Sends the first fragments only: the server must fail the connection
    without waiting for the rest."""
    def write(ws):
        for index, part in enumerate(parts):
            ws.frame(0x1 if index == 0 else 0x0, part, fin=False)
    return write


INVALID_TEXTS = [
    ("invalid byte", whole(b'{"name": "\xff"}')),
    ("code point above U+10FFFF", whole(b'{"name": "\xf4\x90\x80\x80"}')),
    ("surrogate", whole(b'{"name": "\xed\xa0\x80"}')),
    ("text ends inside a character", whole(b'{"name": "echo"}\xe2\x82')),
    ("invalid across fragments", fragments(b'{"name": "\xce', b'A"}')),
    ("invalid in the last fragment", fragments(b'{"name": ', b'"echo"}', b"\xc0\xaf")),
    ("fragments end inside a character", fragments(b'{"na', b'me": "echo"}\xf0\x9f')),
    ("invalid before the message ends", unfinished(b'{"name": "\xf4\x90')),
    ("invalid in an unfinished fragment", unfinished(b'{"name": ', b'"\xed\xa0')),
    ("long invalid text", whole(b"x" * 70_000 + b"\xff" + b"y" * 70_000)),
]


@pytest.mark.parametrize("name, write", INVALID_TEXTS, ids=[case[0] for case in INVALID_TEXTS])
@pytest.mark.parametrize("when", ["configuration", "after configuration"])
def test_a_text_that_is_not_utf8_fails_the_connection_with_1007(server, name, write, when):
    ws = configured(server.port) if when == "after configuration" else RawWebSocket(server.port)
    if when == "after configuration":
        ws.frame(0x2, b'{"frame": 0}')
    write(ws)
    ws.sock.settimeout(30)
    results = []
    while True:
        opcode, payload = ws.receive()
        if opcode == 0x8:
            break
        results.append(msgpack.unpackb(payload))
    assert struct.unpack(">H", payload[:2])[0] == 1007, name
    assert ws.sock.recv(1) == b""
    # The frame sent before the text still got its result, ahead of the close.
    assert results == ([{"frame": 0}] if when == "after configuration" else [])


def test_a_valid_text_after_configuration_still_gets_its_error_in_frame_order(server):
    ws = configured(server.port)
    ws.frame(0x2, b'{"frame": 0}')
    text = '{"name": "écho ✓ 😀"}'.encode()
    ws.frame(0x1, text[:11], fin=False)  # the cut falls inside "é"
    ws.frame(0x0, text[11:])
    ws.frame(0x2, b'{"frame": 1}')
    assert msgpack.unpackb(ws.receive()[1]) == {"frame": 0}
    error = msgpack.unpackb(ws.receive()[1])
    assert error["success"] is False and "already configured" in error["msg"]
    assert msgpack.unpackb(ws.receive()[1]) == {"frame": 1}
    ws.frame(0x8, struct.pack(">H", 1000))
    assert struct.unpack(">H", close_answer(ws)[:2])[0] == 1000
