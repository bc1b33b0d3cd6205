"""Tessaro against stand-ins on 127.0.0.1 that break the protocol: replies
without the protocol version, replies that are no JSON object or no JSON at
all, messages cut short, stream peers that stay silent, stall or answer late,
send more results than frames or text that is not UTF-8, and peers that
answer only once another Python thread has run. Every case ends in a clear
error; nothing hangs or crashes."""

import json
import pathlib
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import Tessaro
from tessaro_support import ResultLog, frame

STAND_IN = pathlib.Path(__file__).with_name("tessaro_stand_in.py")
WS_STAND_IN = pathlib.Path(__file__).with_name("tessaro_ws_stand_in.py")


@pytest.fixture
def stand_in():
    """Starts a stand-in (tessaro_stand_in.py unless told) with a behaviour;
    the address it listens on, as host:port."""
    processes = []

    def start(behaviour, raw=b"", script=STAND_IN):
        process = subprocess.Popen([sys.executable, str(script), behaviour, raw.hex()], stdout=subprocess.PIPE,
                                   text=True)
        processes.append(process)
        line = process.stdout.readline()
        assert line.startswith("listening "), line
        return "127.0.0.1:" + line.split()[1]

    yield start
    for process in processes:
        process.kill()
        process.wait(timeout=30)
        process.stdout.close()


def framed(payload):
    return struct.pack(">I", len(payload)) + payload


def reply_error(address_text):
    return {
        "no version": (framed(b'{"success": true, "system_info": {}}'),
                       f"AI server protocol version data is missing in response from server '{address_text}'. "
                       "Please upgrade AI server instance to newer one."),
        "not an object": (framed(b"[4]"), f"Response from server '{address_text}' is incorrect."),
        "failure without text": (framed(b'{"VERSION": 4, "success": false}'), "systemInfo: unspecified error"),
        "failure with empty text": (framed(b'{"VERSION": 4, "success": false, "msg": ""}'),
                                    "systemInfo: unspecified error"),
        "refusal": (framed(b'{"VERSION": 4, "success": false, "msg": "not here"}'), "systemInfo: not here"),
        "half a length": (b"\x00\x00",
                          "Fail to read incoming packet length from socket 127.0.0.1"),
    }


@pytest.mark.parametrize("case", list(reply_error("-")))
def test_bad_replies_raise_their_texts(stand_in, case):
    address = stand_in("answer", reply_error("-")[case][0])
    text = reply_error(address)[case][1]
    with pytest.raises(RuntimeError) as raised:
        Tessaro.system_info(address)
    assert text in str(raised.value)


@pytest.mark.parametrize("raw", [
    framed(b"this is no JSON"),
    framed(b""),
    struct.pack(">I", 100) + b'{"VERSION": 4',
    struct.pack(">I", 2**31) + b"{}",
])
def test_malformed_or_short_replies_fail_clearly(stand_in, raw):
    address = stand_in("answer", raw)
    with pytest.raises(RuntimeError):
        Tessaro.system_info(address)


def test_a_good_reply_from_a_stand_in_is_returned(stand_in):
    address = stand_in("answer", framed(b'{"VERSION": 4, "success": true, "system_info": {"cores": 4}}'))
    assert Tessaro.system_info(address) == {"cores": 4}


def test_predict_waits_no_longer_than_the_inference_timeout(stand_in):
    address = stand_in("stream-late")
    # A limit no busy machine overruns for the second frame, well below the first one's 4 s delay.
    model = Tessaro.AIModel(address, "m", inference_timeout_ms=2000)
    with pytest.raises(RuntimeError, match="Timeout"):
        model.predict(frame("first"))
    time.sleep(3)
    # The late result of the first frame never answers a later frame: the
    # timed-out stream is closed and the next prediction opens a new one.
    assert model.predict(frame("second")) == "second"


@pytest.mark.parametrize("raw, text", [
    (b"\x00\x00", "Fail to read incoming packet length from socket"),
    (struct.pack(">I", 50) + b"\x81\xa1a", None),
    (framed(b"\xc1\xc1\xc1"), None),
])
def test_a_broken_result_fails_the_stream_clearly(stand_in, raw, text):
    address = stand_in("stream-raw", raw)
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "m", inference_timeout_ms=20000)
    model.observe_output_stream(log)
    model.start_run()
    model.predict(frame(1))
    with pytest.raises(RuntimeError) as raised:
        model.stop_run()
    if text is not None:
        assert text in str(raised.value)
    assert log.entries == []


@pytest.mark.parametrize("raw", [b"\x00\x00", struct.pack(">I", 50) + b"\x81\xa1a", framed(b"\xc1")])
def test_a_broken_result_fails_predict_clearly(stand_in, raw):
    address = stand_in("stream-raw", raw)
    model = Tessaro.AIModel(address, "m", inference_timeout_ms=20000)
    with pytest.raises(RuntimeError):
        model.predict(frame(1))


def outcome_within(call, seconds=60):
    """What call returned ("value") or raised ("error") on a thread of its own;
    fails when it is still running after the given seconds."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except Exception as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the call still waits"
    return outcome


def test_a_result_that_stalls_midway_fails_the_stream_after_the_inference_timeout(stand_in):
    address = stand_in("stream-stall")
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "m", inference_timeout_ms=1000)
    model.observe_output_stream(log)
    model.start_run()
    model.predict(frame(1))
    outcome = outcome_within(model.stop_run)
    assert isinstance(outcome.get("error"), RuntimeError), outcome
    assert "Timeout 1000 ms waiting for response from AI server" in str(outcome["error"])
    assert log.entries == []


def deaf_peer_frames(model_class, model):
    """Large frames to a peer that reads none of them, until one raises."""
    large = bytes(16 << 20)  # far beyond what the socket buffers of loopback hold
    if model_class == "AIModel":
        return model.predict(large)
    model.observe_output_stream(ResultLog())
    model.start_run()
    for index in range(8):
        model.predict(large, str(index))
    return model.stop_run()


@pytest.mark.parametrize("model_class", ["AIModel", "AIModelAsync"])
def test_a_peer_that_reads_no_frame_fails_the_frame_after_the_inference_timeout(stand_in, model_class):
    address = stand_in("stream-deaf")
    model = getattr(Tessaro, model_class)(address, "m", inference_timeout_ms=1000)
    outcome = outcome_within(lambda: deaf_peer_frames(model_class, model))
    assert isinstance(outcome.get("error"), RuntimeError), outcome
    assert "Timeout 1000 ms waiting for AI server" in str(outcome["error"])
    assert "to take a frame" in str(outcome["error"])


@pytest.mark.parametrize("model_class", ["AIModel", "AIModelAsync"])
def test_a_peer_that_keeps_taking_a_frame_slowly_is_waited_for_past_the_inference_timeout(stand_in, model_class):
    # The peer takes at most 64 KiB every 10 ms of the first 10 MiB: the frame
    # needs seconds to leave, but the peer never stops taking it.
    address = stand_in("stream-slow-reader")
    model = getattr(Tessaro, model_class)(address, "m", inference_timeout_ms=2000)
    large = bytes(16 << 20)
    if model_class == "AIModel":
        outcome = outcome_within(lambda: model.predict(large))
        assert outcome == {"value": len(large)}
        return
    log = ResultLog()
    model.observe_output_stream(log)
    model.start_run()
    outcome = outcome_within(lambda: (model.predict(large, "large"), model.stop_run()))
    assert "error" not in outcome, outcome
    assert log.entries == [(len(large), "large")]


# Answers every control request; the model list names one model "m".
SIGNALLED_REPLY = framed(b'{"VERSION": 4, "success": true, "modelzoo": [{"name": "m", "ModelParams": "{}"}]}')

CONTROL_CALLS = {
    "system_info": (lambda a: Tessaro.system_info(a), None),
    "dev_ctrl": (lambda a: Tessaro.dev_ctrl(a, {"req_type": "info"}), None),
    "trace_manage": (lambda a: Tessaro.trace_manage(a, {"config_get": 1}), None),
    "zoo_manage": (lambda a: Tessaro.zoo_manage(a, {"rescan": 1}), None),
    "ping": (lambda a: Tessaro.ping(a), True),
    "shutdown": (lambda a: Tessaro.shutdown(a), None),
    "get_modelzoo_list": (lambda a: [info.name for info in Tessaro.get_modelzoo_list(a)], ["m"]),
    "find_model": (lambda a: Tessaro.find_model(a, Tessaro.ModelQuery()).name, "m"),
    "label_dictionary": (lambda a: Tessaro.AIModelAsync(a, "m").label_dictionary(), None),
    "AIModel by query": (lambda a: type(Tessaro.AIModel(a, Tessaro.ModelQuery())).__name__, "AIModel"),
    "AIModelAsync by query": (lambda a: type(Tessaro.AIModelAsync(a, Tessaro.ModelQuery())).__name__,
                              "AIModelAsync"),
}


@pytest.mark.parametrize("name", list(CONTROL_CALLS))
def test_control_calls_let_other_python_threads_run_while_they_wait(stand_in, name):
    # The peer answers a request only once another thread has reached it after
    # the request arrived: a call that kept the interpreter lock would wait for
    # the connection time-out and fail.
    address = stand_in("answer-on-signal", SIGNALLED_REPLY)
    host, port = address.split(":")
    stop = threading.Event()

    def signal():
        while not stop.is_set():
            with socket.create_connection((host, int(port))) as connection:
                connection.sendall(b"GO!!")
            stop.wait(0.05)

    signaller = threading.Thread(target=signal, daemon=True)
    signaller.start()
    call, expected = CONTROL_CALLS[name]
    try:
        assert call(address) == expected
    finally:
        stop.set()
        signaller.join(30)


def error_result(message):
    """A MessagePack result {"success": false, "msg": message}; message is raw bytes."""
    return b"\x82\xa7success\xc2\xa3msg" + bytes([0xa0 | len(message)]) + message


NOT_UTF8 = b"bad \xff\xfe text"


def test_an_error_text_that_is_not_utf8_reaches_predict_with_replacements(stand_in):
    address = stand_in("stream-raw", framed(error_result(NOT_UTF8)))
    model = Tessaro.AIModel(address, "m", inference_timeout_ms=20000)
    with pytest.raises(RuntimeError, match="bad \ufffd\ufffd text"):
        model.predict(frame(1))


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_an_error_result_that_is_not_utf8_reaches_the_callback_with_replacements(stand_in, protocol):
    if protocol == "asio":
        address = stand_in("stream-raw", framed(error_result(NOT_UTF8)))
    else:
        address = "http://" + stand_in("raw", error_result(NOT_UTF8), script=WS_STAND_IN)
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "m", inference_timeout_ms=20000)
    model.observe_output_stream(log)
    model.start_run()
    model.predict(frame(1), "one")
    assert log.wait_for(1) == [({"success": False, "msg": "bad \ufffd\ufffd text"}, "one")]
    with pytest.raises(RuntimeError, match="bad \ufffd\ufffd text"):
        model.stop_run()


def test_more_results_than_frames_over_http_end_the_stream_with_a_protocol_error(stand_in):
    address = "http://" + stand_in("double", script=WS_STAND_IN)
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "m", inference_timeout_ms=20000)
    model.observe_output_stream(log)
    model.start_run()
    model.predict(frame(1), "one")
    assert log.wait_for(1) == [(1, "one")]
    # The second result of the frame follows the first at once; no frame is
    # outstanding for it.
    deadline = time.monotonic() + 20
    error = None
    while error is None and time.monotonic() < deadline:
        try:
            model.stop_run()
        except RuntimeError as raised:
            error = raised
        time.sleep(0.05)
    assert error is not None, "the extra result went unnoticed"
    assert "sent a result with no frame outstanding" in str(error)
    assert log.entries == [(1, "one")]


@pytest.mark.parametrize("port", ["0", "-1", "65536", "89536", "4294967297", ""])
@pytest.mark.parametrize("form", ["{}", "asio://{}", "http://{}"])
def test_ports_outside_1_to_65535_are_refused_in_every_address_form(form, port):
    address = form.format("127.0.0.1:" + port)
    for call in (lambda: Tessaro.system_info(address), lambda: Tessaro.AIModel(address, "m").predict(frame(1))):
        with pytest.raises(RuntimeError, match=f"Invalid port in server address '{address}'"):
            call()


def test_a_connection_lost_during_configuration_says_its_prefix_once(stand_in):
    address = "http://" + stand_in("drop-config", script=WS_STAND_IN)
    with pytest.raises(RuntimeError) as raised:
        Tessaro.AIModel(address, "m").predict(frame(1))
    assert str(raised.value).count("WebSocket: connection error on receive: ") == 1, str(raised.value)


PEAK_PROBE = pathlib.Path(__file__).with_name("tessaro_peak_probe.py")


def probe(call, address, **env):
    """What call (see tessaro_peak_probe.py) raised against address in a process of its
    own, and by how much that process's peak resident memory grew (KiB)."""
    from corvex_support import script_environment

    done = subprocess.run([sys.executable, str(PEAK_PROBE), call, address], capture_output=True, text=True,
                          timeout=600, env=script_environment(**env))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("call, behaviour", [
    ("predict", "stream-huge"),
    ("stream", "stream-huge"),
    ("system_info", "answer-huge"),
])
def test_a_message_announced_beyond_the_limit_is_refused_at_its_length(stand_in, call, behaviour):
    # The peer announces almost 4 GiB and sends up to 512 MiB of it at full speed.
    outcome = probe(call, stand_in(behaviour))
    assert outcome["error"] is not None
    assert f"{0xFFFFFFF0} bytes" in outcome["error"]
    assert "exceeds the limit of 268435456 bytes" in outcome["error"]
    assert outcome["growth_kib"] < 64 * 1024, outcome


@pytest.mark.parametrize("behaviour, text", [
    ("http-huge", "the answer's body of 4000000000 bytes exceeds the limit of 268435456 bytes"),
    ("http-endless-head", "the answer's head exceeds the limit of 65536 bytes"),
])
def test_an_http_answer_beyond_its_bounds_is_refused_before_it_is_held(stand_in, behaviour, text):
    outcome = probe("system_info", "http://" + stand_in(behaviour))
    assert outcome["error"] is not None and text in outcome["error"], outcome
    assert outcome["growth_kib"] < 64 * 1024, outcome


# A 4 MiB message of empty maps: MessagePack decodes to about 80 times its size
# (past the default limit), JSON text to about 30 times (past a 16 MiB limit).
DECODED_BEYOND_THE_LIMIT = [
    ("predict", "stream-empty-maps", STAND_IN, {}),
    ("stream", "stream-empty-maps", STAND_IN, {}),
    ("predict", "empty-maps", WS_STAND_IN, {}),
    ("predict", "config-empty-maps", WS_STAND_IN, {}),
    ("system_info", "answer-empty-maps", STAND_IN, {"KZ_SERVER_MAX_MESSAGE_BYTES": str(16 << 20)}),
    ("system_info", "http-empty-maps", STAND_IN, {"KZ_SERVER_MAX_MESSAGE_BYTES": str(16 << 20)}),
]


@pytest.mark.parametrize("call, behaviour, script, env", DECODED_BEYOND_THE_LIMIT)
def test_a_message_within_the_limit_that_decodes_beyond_it_is_refused_before_it_is_decoded(
        stand_in, call, behaviour, script, env):
    address = stand_in(behaviour, script=script)
    if script == WS_STAND_IN or behaviour.startswith("http-"):
        address = "http://" + address
    outcome = probe(call, address, **env)
    assert outcome["error"] is not None, outcome
    assert "once decoded" in outcome["error"] and "KZ_SERVER_MAX_MESSAGE_BYTES" in outcome["error"], outcome
    assert outcome["growth_kib"] < 64 * 1024, outcome


RESULT_SIZES = [
    ("asio", 500, None),
    ("asio", 2000, "A result of 2003 bytes announced by AI server"),
    ("http", 500, None),
    ("http", 2000, "closed (status 1009"),
]


@pytest.mark.parametrize("protocol, size, refusal", RESULT_SIZES)
def test_the_message_limit_setting_bounds_every_result(stand_in, protocol, size, refusal):
    # A MessagePack string result of size + 3 bytes, against a limit of 1000.
    result = b"\xda" + struct.pack(">H", size) + b"r" * size
    if protocol == "asio":
        address = stand_in("stream-raw", framed(result))
    else:
        address = "http://" + stand_in("raw", result, script=WS_STAND_IN)
    outcome = probe("predict", address, KZ_SERVER_MAX_MESSAGE_BYTES="1000")
    if refusal is None:
        assert outcome["error"] is None, outcome
    else:
        assert outcome["error"] is not None and refusal in outcome["error"], outcome


@pytest.mark.parametrize("address_form", ["{}", "http://{}"])
def test_a_result_that_trickles_ends_the_stream_within_the_inference_timeout_of_its_start(stand_in, address_form):
    # The peer sends a 100-byte result one byte every 0.5 s: 50 s for all of it.
    if address_form == "{}":
        address = stand_in("stream-trickle")
    else:
        address = "http://" + stand_in("trickle", script=WS_STAND_IN)
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "m", inference_timeout_ms=1000)
    model.observe_output_stream(log)
    model.start_run()
    model.predict(frame(1))
    started = time.monotonic()
    outcome = outcome_within(model.stop_run, seconds=120)
    waited = time.monotonic() - started
    assert isinstance(outcome.get("error"), RuntimeError), outcome
    assert "Timeout 1000 ms" in str(outcome["error"])
    assert waited < 25, f"stop_run waited {waited:.1f} s for a result begun long before"
    assert log.entries == []


def test_an_http_answer_that_trickles_ends_within_the_connection_timeout_of_its_start(stand_in):
    # 100 bytes, one every 0.5 s: 50 s for all of it; the connection time-out is 10 s.
    address = "http://" + stand_in("http-trickle")
    started = time.monotonic()
    outcome = outcome_within(lambda: Tessaro.system_info(address), seconds=120)
    waited = time.monotonic() - started
    assert isinstance(outcome.get("error"), RuntimeError), outcome
    assert "not whole within 10000 ms" in str(outcome["error"])
    assert waited < 40, f"system_info waited {waited:.1f} s"
