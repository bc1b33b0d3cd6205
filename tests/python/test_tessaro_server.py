"""Tessaro against the TCP task server program over a zoo of DUMMY documents:
the model list, control requests, shutdown, and the model classes AIModel and
AIModelAsync; and discovery of that server on 127.0.0.1."""

import json
import socket
import threading

import numpy
import pytest

import Tessaro
from tessaro_support import LABELS, ZOO, ResultLog, address, frame, server  # noqa: F401 (fixtures)


def test_model_list_holds_every_document_of_the_zoo(address):
    models = Tessaro.get_modelzoo_list(address)
    assert sorted(info.name for info in models) == sorted(ZOO)
    for info in models:
        assert isinstance(info, Tessaro.ModelInfo)
        assert info.extended_params.DeviceType == "DUMMY"
        assert info.extended_params.SimulateFail == ZOO[info.name]["DEVICE"][0].get("SimulateFail", 0)


def test_control_requests_are_answered(address):
    assert isinstance(Tessaro.system_info(address), dict)
    assert Tessaro.ping(address) is True
    levels = Tessaro.trace_manage(address, {"config_get": 1})
    assert levels is not None
    assert isinstance(Tessaro.zoo_manage(address, {"rescan": 1}), (dict, list, bool, type(None)))


@pytest.mark.parametrize("call, context", [
    (lambda a: Tessaro.AIModelAsync(a, "no such model").label_dictionary(), "labelDictionary"),
    (lambda a: Tessaro.trace_manage(a, {"config_set": "not a dictionary"}), "traceManage"),
])
def test_a_refused_request_raises_its_context_and_the_server_message(address, call, context):
    # Over HTTP a refusal is an error status, reported with the request's path and the server's answer.
    pattern = (rf"(?m)^Error sending HTTP request '/v1/[a-z_]+(/[^/']+)?' to {address}: "
               r"Internal Server Error\(500\) \{.*\"success\":false\}$"
               if address.startswith("http://") else f"(?m)^{context}: .+")
    with pytest.raises(RuntimeError, match=pattern):
        call(address)


def test_shutdown_stops_the_server(server, address):
    Tessaro.shutdown(address)
    assert server.wait(timeout=30) == 0
    assert Tessaro.ping(address) is False


def test_ai_model_returns_each_frame_result(address):
    model = Tessaro.AIModel(address, "echo")
    assert model.predict(frame({"a": [1, 2.5, "é"]})) == {"a": [1, 2.5, "é"]}
    assert model.predict(bytearray(frame({"b": None}))) == {"b": None}
    assert model.predict(memoryview(frame([True]))) == [True]
    assert model.predict(numpy.frombuffer(frame({"c": 3}), dtype=numpy.uint8)) == {"c": 3}
    two = Tessaro.AIModel(address, "two_inputs")
    assert two.predict([frame({"x": 1}), frame({"y": 2})]) == [{"x": 1}, {"y": 2}]
    assert two.predict((frame(1), frame(2))) == [1, 2]


CONTIGUITY = ("pybytes2Vector: input buffer must be C-contiguous; use numpy.ascontiguousarray\\(\\) to convert "
              "it first")
NOT_A_BUFFER = "pybytes2Vector: input argument should be bytes array or memoryview"


@pytest.mark.parametrize("model_class", ["AIModel", "AIModelAsync"])
@pytest.mark.parametrize("bad_input, text", [
    ("text", NOT_A_BUFFER),
    (5, NOT_A_BUFFER),
    ([b"{}", [b"{}"]], NOT_A_BUFFER),
    (memoryview(b"[1, 2]  ")[::2], CONTIGUITY),
    (numpy.arange(4, dtype=numpy.uint8).reshape(2, 2).T, CONTIGUITY),
    ([b"{}", numpy.zeros(8, dtype=numpy.uint8)[::-1]], CONTIGUITY),
    (numpy.array([1, "a"], dtype=object), NOT_A_BUFFER),  # object references are no input bytes
    (numpy.array(["{}"]), NOT_A_BUFFER),
])
def test_inputs_that_are_no_contiguous_buffers_are_refused(address, model_class, bad_input, text):
    if model_class == "AIModel":
        model = Tessaro.AIModel(address, "echo")
        with pytest.raises(RuntimeError, match=text):
            model.predict(bad_input)
        assert model.predict(frame("still fine")) == "still fine"
    else:
        log = ResultLog()
        with Tessaro.AIModelAsync(address, "echo") as model:
            model.observe_output_stream(log)
            model.stop_run()
            model.start_run()
            with pytest.raises(RuntimeError, match=text):
                model.predict(bad_input, "bad")
            model.predict(frame("still fine"), "good")
        assert log.entries == [("still fine", "good")]


@pytest.mark.parametrize("model_class", ["AIModel", "AIModelAsync"])
@pytest.mark.parametrize("empty", [b"", [b""], bytearray(), numpy.zeros(0, dtype=numpy.uint8)])
def test_an_empty_input_is_refused_and_the_stream_goes_on(address, model_class, empty):
    # Over TCP an empty message would be the end of the stream.
    if model_class == "AIModel":
        model = Tessaro.AIModel(address, "echo")
        assert model.predict(frame("before")) == "before"
        with pytest.raises(ValueError, match="input 0 of the frame is empty"):
            model.predict(empty)
        assert model.predict(frame("after")) == "after"
    else:
        log = ResultLog()
        with Tessaro.AIModelAsync(address, "echo") as model:
            model.observe_output_stream(log)
            model.stop_run()
            model.start_run()
            model.predict(frame("before"), "first")
            with pytest.raises(ValueError, match="input 0 of the frame is empty"):
                model.predict(empty, "empty")
            model.predict(frame("after"), "second")
            model.stop_run()
        assert log.entries == [("before", "first"), ("after", "second")]


@pytest.mark.parametrize("frame_bytes, frames_per_thread", [(16, 1500), (300_000, 60)])
def test_threads_predicting_on_one_model_keep_each_result_with_its_info(address, frame_bytes, frames_per_thread):
    log = ResultLog()
    errors = []
    padding = "x" * frame_bytes

    def sender(number, model):
        try:
            for index in range(frames_per_thread):
                info = f"{number}/{index}"
                model.predict(frame({"info": info, "padding": padding}), info)
        except Exception as error:  # reported below, on the test's thread
            errors.append(error)

    with Tessaro.AIModelAsync(address, "echo", frame_queue_depth=8) as model:
        model.stop_run()
        model.observe_output_stream(log)
        model.start_run()
        threads = [threading.Thread(target=sender, args=(number, model)) for number in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(300)
        model.stop_run()
    assert errors == []
    assert len(log.entries) == 3 * frames_per_thread
    assert [info for result, info in log.entries if result["info"] != info] == []
    for number in range(3):
        mine = [info for result, info in log.entries if info.startswith(f"{number}/")]
        assert mine == [f"{number}/{index}" for index in range(frames_per_thread)]


def test_threads_predicting_on_one_ai_model_each_get_their_own_results(address):
    mismatches = []
    errors = []

    def predictor(number, model):
        try:
            for index in range(200):
                parts = [{"thread": number, "index": index, "part": part} for part in range(2)]
                result = model.predict([frame(part) for part in parts])
                if result != parts:
                    mismatches.append((parts, result))
        except Exception as error:  # reported below, on the test's thread
            errors.append(error)

    model = Tessaro.AIModel(address, "two_inputs", inference_timeout_ms=60_000)
    threads = [threading.Thread(target=predictor, args=(number, model), daemon=True) for number in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert [thread.is_alive() for thread in threads] == [False] * 3
    assert errors == []
    assert mismatches == []


def test_a_frame_that_fails_on_the_server_raises_its_text_each_time(address):
    model = Tessaro.AIModel(address, "fail")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="Simulated error"):
            model.predict(frame({}))


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_ai_model_connects_at_first_use():
    port = closed_port()
    model = Tessaro.AIModel(f"127.0.0.1:{port}", "echo", connection_timeout_ms=1000)
    with pytest.raises(RuntimeError, match=f"Error connecting to 127.0.0.1:{port} after 3 retries"):
        model.predict(b"{}")
    with pytest.raises(RuntimeError, match=f"Error connecting to 127.0.0.1:{port} after 3 retries"):
        with model:
            pass


def test_ai_model_in_a_with_block(address):
    with Tessaro.AIModel(address, "echo") as model:
        assert model.predict(frame(1)) == 1
    assert model.predict(frame(2)) == 2  # a new session after the block


@pytest.mark.parametrize("model_class", [Tessaro.AIModel, Tessaro.AIModelAsync])
def test_query_constructors(address, model_class):
    query = Tessaro.ModelQuery("TWO_IN")
    model = model_class(address, query)
    if model_class is Tessaro.AIModel:
        assert model.predict([frame(1), frame(2)]) == [1, 2]
    missing = Tessaro.ModelQuery("nothing like it", model_quantized=0)
    with pytest.raises(RuntimeError) as raised:
        model_class(address, missing)
    assert str(raised.value) == f"No model is found on server '{address}' satisfying {missing!r}"
    assert repr(missing).startswith("ModelQuery: {")


@pytest.mark.parametrize("bad", [
    {"connection_timeout_ms": -1}, {"inference_timeout_ms": 2**64}, {"frame_queue_depth": 2**31},
    {"model_params": "{}"},
])
def test_constructor_arguments_out_of_range_are_type_errors(bad):
    with pytest.raises(TypeError):
        Tessaro.AIModelAsync("127.0.0.1:1", "echo", **bad)


def test_stream_results_arrive_in_order_with_their_info(address):
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "echo", frame_queue_depth=8)
    model.observe_output_stream(log)
    model.start_run()
    frames = [{"i": i, "pad": "x" * (i * 37 % 3000)} for i in range(300)]
    for index, value in enumerate(frames):
        model.predict(frame(value), f"info {index}")
        assert 0 <= model.get_outstanding_results_count() <= 8
    model.stop_run()
    assert model.get_outstanding_results_count() == 0
    assert log.entries == [(value, f"info {index}") for index, value in enumerate(frames)]
    # The session takes frames again after the next start_run.
    model.start_run()
    model.predict(frame("again"), "later")
    model.stop_run()
    assert log.entries[-1] == ("again", "later")


def test_stream_misuse(address):
    model = Tessaro.AIModelAsync(address, "echo")
    for call in (lambda: model.predict(b"{}"), model.get_outstanding_results_count):
        with pytest.raises(RuntimeError, match="^No active model session$"):
            call()
    model.stop_run()
    model.stop_run(abort=True)
    model.start_run()
    with pytest.raises(RuntimeError, match="dataSend: observation callback is not installed"):
        model.predict(b"{}")
    log = ResultLog()
    model.observe_output_stream(log)
    model.start_run()
    model.predict(frame(1), "one")
    if address.startswith("http://"):
        # The HTTP client takes a new observer at any time, also while results arrive.
        model.observe_output_stream(log)
    else:
        with pytest.raises(RuntimeError, match="resultObserve: cannot install observation callback while result "
                                               "receiving thread is running"):
            model.observe_output_stream(None)
    model.stop_run()
    assert log.entries == [(1, "one")]


def test_a_failed_frame_stops_the_stream_with_its_text(address):
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "fail")
    model.observe_output_stream(log)
    model.start_run()
    model.predict(frame(1), "first")
    log.wait_for(1)
    with pytest.raises(RuntimeError, match="Simulated error"):
        model.stop_run()
    result, info = log.entries[0]
    assert info == "first" and result["success"] is False and "Simulated error" in result["msg"]
    assert Tessaro.check_error(result) == result["msg"]
    with pytest.raises(RuntimeError, match="^No active model session$"):
        model.predict(frame(2))


def test_a_silent_server_times_out_the_stream(address, server):
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "abort", inference_timeout_ms=500)
    model.observe_output_stream(log)
    model.start_run()
    model.predict(frame(1))
    with pytest.raises(RuntimeError) as raised:
        model.stop_run()
    waiting = "for inference completion on" if address.startswith("http://") else "for response from"
    assert f"Timeout 500 ms waiting {waiting} AI server '{address}" in str(raised.value)
    assert log.entries == []


def test_abort_leaves_a_healthy_stream_running(address):
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "slow")
    model.observe_output_stream(log)
    model.start_run()
    model.predict(frame("a"), "1")
    model.stop_run(abort=True)
    model.predict(frame("b"), "2")
    assert log.wait_for(2) == [("a", "1"), ("b", "2")]
    model.stop_run()


def test_abort_after_a_failure_raises_and_ends_the_session(address):
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "fail")
    model.observe_output_stream(log)
    model.start_run()
    model.predict(frame(1))
    log.wait_for(1)
    model_error = None
    for _ in range(200):  # the text is set before the callback runs, but allow for the thread's order
        try:
            model.stop_run(abort=True)
        except RuntimeError as error:
            model_error = error
            break
    assert model_error is not None and "Simulated error" in str(model_error)
    with pytest.raises(RuntimeError, match="No active model session"):
        model.get_outstanding_results_count()


def test_a_new_callback_reaches_a_running_session_at_the_next_start(address):
    first, second = ResultLog(), ResultLog()
    model = Tessaro.AIModelAsync(address, "echo")
    model.observe_output_stream(first)
    model.start_run()
    model.predict(frame(1), "a")
    model.observe_output_stream(second)
    model.predict(frame(2), "b")
    model.stop_run()
    model.start_run()
    model.predict(frame(3), "c")
    model.stop_run()
    assert first.entries == [(1, "a"), (2, "b")]
    assert second.entries == [(3, "c")]


def test_detaching_the_callback_while_stopped(address):
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "echo")
    model.observe_output_stream(log)
    model.start_run()
    model.predict(frame(1))
    model.stop_run()
    model.observe_output_stream(None)
    with pytest.raises(RuntimeError, match="dataSend: observation callback is not installed"):
        model.predict(frame(2))
    with pytest.raises(TypeError):
        model.observe_output_stream(5)


def test_a_raising_callback_loses_only_its_result(address):
    seen = []

    def callback(result, info):
        seen.append(info)
        if result == "bad":
            raise ValueError("callback fails")

    with Tessaro.AIModelAsync(address, "echo") as model:
        model.stop_run()
        model.observe_output_stream(callback)
        model.start_run()
        for index, value in enumerate(["ok", "bad", "ok"]):
            model.predict(frame(value), str(index))
    assert seen == ["0", "1", "2"]


def test_an_empty_result_arrives_as_an_empty_list(address):
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "echo")
    model.observe_output_stream(log)
    with model:
        for value in ({}, [], None, {"a": 1}):
            model.predict(frame(value), "")
    assert [result for result, _ in log.entries] == [[], [], [], {"a": 1}]


def test_leaving_a_with_block_waits_for_every_result(address):
    log = ResultLog()
    model = Tessaro.AIModelAsync(address, "slow", frame_queue_depth=4)
    model.observe_output_stream(log)
    with model:
        for index in range(5):
            model.predict(frame(index), str(index))
    assert log.entries == [(index, str(index)) for index in range(5)]


def test_label_dictionary_needs_no_session(address):
    assert Tessaro.AIModelAsync(address, "labelled").label_dictionary() == LABELS


def test_callbacks_may_release_their_model_or_ask_to_stop(address):
    """A callback that drops the last reference to its model, or waits for its
    own stream, neither deadlocks nor crashes."""
    outcome = {}
    done = threading.Event()
    holder = {"model": Tessaro.AIModelAsync(address, "echo")}

    def callback(result, info):
        try:
            holder["model"].stop_run()
        except RuntimeError as error:
            outcome["stop"] = str(error)
        holder.clear()  # the last reference goes inside the callback
        done.set()

    holder["model"].observe_output_stream(callback)
    holder["model"].start_run()
    holder["model"].predict(frame(1))
    assert done.wait(60)
    assert "inside this model's own result callback" in outcome["stop"]


def test_eight_streams_on_one_server_keep_every_result_in_order(address):
    frames_per_client = 1000
    logs = [ResultLog() for _ in range(8)]
    errors = []

    def client(number):
        try:
            with Tessaro.AIModelAsync(address, "echo", frame_queue_depth=8) as model:
                model.stop_run()
                model.observe_output_stream(logs[number])
                model.start_run()
                for index in range(frames_per_client):
                    model.predict(frame([number, index]), f"{number}/{index}")
        except Exception as error:  # reported below, on the test's thread
            errors.append(error)

    threads = [threading.Thread(target=client, args=(number,)) for number in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(300)
    assert errors == []
    for number, log in enumerate(logs):
        assert log.entries == [([number, index], f"{number}/{index}") for index in range(frames_per_client)]


def test_discovery_finds_the_server_on_127_0_0_1(server):
    port = server.port
    assert Tessaro.detect_subnet_servers(f"127.0.0.1:{port}", "255.255.255.255") == [
        (f"127.0.0.1:{port}", Tessaro.OK)]
    assert Tessaro.detect_subnet_servers(f"127.0.0.1:{closed_port()}", "255.255.255.255") == []
    assert Tessaro.detect_hostname_servers(f"127.0.0.:{port}", 1, 1, 1) == [(f"127.0.0.1:{port}", Tessaro.OK)]


@pytest.mark.parametrize("model_class", [Tessaro.AIModel, Tessaro.AIModelAsync])
def test_parameter_overrides_reach_the_server(address, model_class):
    overrides = Tessaro.ModelParams(json.dumps({"DEVICE": [{"SimulateFail": 1}]}))
    model = model_class(address, "echo", overrides)
    overrides.SimulateFail = 0  # the model keeps its own copy
    if model_class is Tessaro.AIModel:
        with pytest.raises(RuntimeError, match="Simulated error"):
            model.predict(frame(1))
        assert Tessaro.AIModel(address, "echo", overrides).predict(frame(2)) == 2
    else:
        log = ResultLog()
        model.observe_output_stream(log)
        model.start_run()
        model.predict(frame(1))
        with pytest.raises(RuntimeError, match="Simulated error"):
            model.stop_run()
        assert log.entries[0][0]["success"] is False


def test_model_params_of_the_core_module_are_refused_by_the_model_classes(address):
    Corvex = pytest.importorskip("Corvex")
    for model_class in (Tessaro.AIModel, Tessaro.AIModelAsync):
        with pytest.raises(TypeError):
            model_class(address, "echo", Corvex.ModelParams("{}"))
