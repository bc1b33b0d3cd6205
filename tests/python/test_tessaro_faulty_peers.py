"""Tessaro against stand-ins on 127.0.0.1 that break the protocol: replies
without the protocol version, replies that are no JSON object or no JSON at
all, messages cut short, and stream peers that stay silent or answer late.
Every case ends in a clear error; nothing hangs or crashes."""

import pathlib
import struct
import subprocess
import sys
import time

import pytest

import Tessaro
from tessaro_support import ResultLog, frame

STAND_IN = pathlib.Path(__file__).with_name("tessaro_stand_in.py")


@pytest.fixture
def stand_in():
    """Starts tessaro_stand_in.py with a behaviour; the address it listens on."""
    processes = []

    def start(behaviour, raw=b""):
        process = subprocess.Popen([sys.executable, str(STAND_IN), behaviour, raw.hex()], stdout=subprocess.PIPE,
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
