"""AsyncRuntime on the DUMMY device: results, callbacks, parameters, waiting,
time limits, errors and release with frames outstanding."""

import json
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import Corvex
from conftest import MODULE_DIR, REPO_ROOT
from corvex_support import ResultLog, dummy_document, frame, script_environment, wait_until


def test_results_come_in_frame_order_with_frame_info_and_context():
    log = ResultLog()
    context = object()
    runtime = Corvex.AsyncRuntime(dummy_document(), log, frame_queue_depth=3, context=context)
    for n in range(50):
        runtime.predict(frame({"n": n}), "frame-%d" % n)
    runtime.finish()
    assert runtime.get_outstanding_results_count() == 0
    assert [entry[0] for entry in log.entries] == [{"n": n} for n in range(50)]
    assert [entry[1] for entry in log.entries] == ["frame-%d" % n for n in range(50)]
    assert all(entry[2] is context for entry in log.entries)


def test_the_context_defaults_to_none():
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(), log)
    runtime.predict(frame(1), "one")
    runtime.finish()
    assert log.entries == [(1, "one", None)]


def test_a_list_frame_gives_one_tensor_per_item():
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(), log)
    runtime.predict([frame({"a": 1}), bytearray(frame([2, 3]))], "pair")
    runtime.finish()
    assert log.entries[0][0] == [{"a": 1}, [2, 3]]


def test_nothing_outstanding_before_the_first_predict_and_finish_returns_at_once():
    runtime = Corvex.AsyncRuntime(dummy_document(), ResultLog())
    assert runtime.get_outstanding_results_count() == 0
    runtime.finish()


def test_none_callback_refuses_predict_until_set_callback():
    runtime = Corvex.AsyncRuntime(dummy_document(), None)
    with pytest.raises(RuntimeError, match="predict: result callback is not set"):
        runtime.predict(frame(1), "x")
    log = ResultLog()
    runtime.set_callback(log)
    runtime.predict(frame(2), "y")
    runtime.finish()
    assert log.entries == [(2, "y", None)]
    runtime.set_callback(None)
    with pytest.raises(RuntimeError, match="predict: result callback is not set"):
        runtime.predict(frame(3), "z")


def test_set_callback_sends_later_results_to_the_new_callable():
    first, second = ResultLog(), ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(), first)
    runtime.predict(frame(1), "a")
    runtime.finish()
    runtime.set_callback(second)
    runtime.predict(frame(2), "b")
    runtime.finish()
    assert [e[0] for e in first.entries] == [1] and [e[0] for e in second.entries] == [2]


def test_set_callback_refuses_what_is_not_callable():
    runtime = Corvex.AsyncRuntime(dummy_document(), None)
    with pytest.raises(TypeError):
        runtime.set_callback(5)


def test_set_callback_while_results_arrive_is_safe():
    counts = [0, 0]

    def make(index):
        def callback(result, info, context):
            counts[index] += 1
        return callback

    runtime = Corvex.AsyncRuntime(dummy_document(), make(0), frame_queue_depth=4)
    for n in range(200):
        runtime.predict(frame(n), "")
        runtime.set_callback(make(n % 2))
    runtime.finish()
    assert sum(counts) == 200


def test_a_worker_keeps_one_thread_state_across_its_deliveries():
    # A thread state made and destroyed for every result gave each delivery a
    # fresh threading.local; the worker now keeps one for its life.
    local = threading.local()
    makers = []
    seen = []

    def callback(result, info, context):
        if not hasattr(local, "mark"):
            local.mark = object()
            makers.append(threading.get_ident())
        seen.append(result)

    runtime = Corvex.AsyncRuntime(dummy_document(), callback, frame_queue_depth=4)
    for n in range(60):
        runtime.predict(frame(n), "")
    runtime.finish()
    assert seen == list(range(60))
    assert len(makers) == len(set(makers))


def test_a_raising_callback_still_gets_every_later_result():
    seen = []

    def callback(result, info, context):
        seen.append(result)
        raise ValueError("callback failure")

    runtime = Corvex.AsyncRuntime(dummy_document(), callback)
    for n in range(5):
        runtime.predict(frame(n), "")
    runtime.finish()
    assert seen == list(range(5))


def test_params_is_the_runtimes_own_object_and_rebuilds_only_on_a_real_change():
    log = ResultLog()
    # Frame 3 fails and stops the run: later frames are refused until the
    # core runtime is rebuilt.
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateFail=3), log)
    assert runtime.params.SimulateFail == 3
    for n in range(4):
        runtime.predict(frame(n), str(n))
    runtime.finish()
    assert [e[0] for e in log.entries[:3]] == [0, 1, 2]
    assert "Simulated critical error 3" in Corvex.check_error(log.entries[3][0])
    assert len(log.entries) == 4

    runtime.params.SimulateFail = 3  # the same value: no rebuild
    assert runtime.params.dirty is False
    with pytest.raises(RuntimeError, match="Simulated critical error 3"):
        runtime.predict(frame(9), "same")
    runtime.finish()
    assert len(log.entries) == 4

    runtime.params.SimulateFail = 0  # a real change: rebuilt from the edited document
    assert runtime.params.dirty is True
    runtime.predict(frame(10), "changed")
    runtime.finish()
    assert runtime.params.dirty is False
    assert log.entries[4][:2] == (10, "changed")


def test_setting_dirty_rebuilds_the_core_runtime():
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateFail=1), log)
    runtime.predict(frame(0), "fails")
    runtime.finish()
    with pytest.raises(RuntimeError, match="stopped after an error result.*Simulated error"):
        runtime.predict(frame(1), "refused")
    assert len(log.entries) == 1
    runtime.params.SimulateFail = 0
    runtime.params.dirty = False
    with pytest.raises(RuntimeError, match="Simulated error"):
        runtime.predict(frame(2), "still refused")
    assert len(log.entries) == 1
    runtime.params.dirty = True
    runtime.predict(frame(3), "rebuilt")
    runtime.finish()
    assert log.entries[1][:2] == (3, "rebuilt")


def test_inference_timeout_does_not_change_the_parameters():
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateParams=True), ResultLog(), inference_timeout_ms=1234)
    runtime.predict(frame(0), "")
    runtime.finish()
    assert not runtime.params.DeviceTimeout_ms_defined(0)


def test_results_of_a_replaced_core_runtime_all_come_before_those_of_its_successor():
    # Each result is the document of the core runtime that ran its frame.
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateParams=True, SimulateTime_ms=1000), log, frame_queue_depth=1)
    runtime.predict(frame(0), "0")
    entered = threading.Event()

    def waiting_for_space():
        entered.set()
        runtime.predict(frame(1), "1")  # inside predict until frame 0 is done, holding the old core runtime

    other = threading.Thread(target=waiting_for_space)
    other.start()
    entered.wait()
    time.sleep(0.3)
    runtime.params.SimulateTime_ms = 0
    runtime.predict(frame(2), "2")  # a new core runtime, for frames of no simulated time
    other.join()
    runtime.finish()
    delivered = [(info, result["DEVICE"][0]["SimulateTime_ms"]) for result, info, _ in log.entries]
    assert delivered[0] == ("0", 1000)
    assert ("2", 0) in delivered and sorted(info for info, _ in delivered) == ["0", "1", "2"]
    times = [simulated for _, simulated in delivered]
    assert times == sorted(times, reverse=True), delivered  # every old result before any new one


@pytest.mark.parametrize("changer", ["parameters", "parameters and leaving with"])
def test_each_threads_results_keep_its_order_while_the_parameters_change(changer):
    # Eight threads submit on one runtime while a ninth keeps changing a parameter (each change
    # rebuilds the core runtime under the submitters), and in the second case also leaves `with`
    # from yet another thread. A rebuild that let a new core runtime run beside the old one
    # delivered a thread's later frame before its earlier one; a few rounds show it nearly always.
    threads, frames = 8, 300
    for _ in range(3):
        delivered = {thread: [] for thread in range(threads)}
        lock = threading.Lock()

        def collect(result, info, context):
            with lock:
                delivered[result[0]].append((result[1], info))

        runtime = Corvex.AsyncRuntime(dummy_document(), collect, frame_queue_depth=8)
        submitting = threading.Event()
        submitting.set()

        def submit(thread):
            for n in range(frames):
                runtime.predict(frame([thread, n]), "%d:%d" % (thread, n))

        def change():
            threshold = 0.25
            while submitting.is_set():
                threshold = 0.75 - threshold
                runtime.params.OutputConfThreshold = threshold
                if changer == "parameters and leaving with":
                    runtime.__exit__(None, None, None)
                time.sleep(0.005)

        changing = threading.Thread(target=change)
        submitters = [threading.Thread(target=submit, args=(thread,)) for thread in range(threads)]
        changing.start()
        for submitter in submitters:
            submitter.start()
        for submitter in submitters:
            submitter.join()
        submitting.clear()
        changing.join()
        runtime.finish()
        for thread in range(threads):
            assert delivered[thread] == [(n, "%d:%d" % (thread, n)) for n in range(frames)], thread


def cloud_standin(directory, config):
    """The cloud-zoo stand-in of the zoo tests on 127.0.0.1; returns the process and its address."""
    directory.mkdir()
    (directory / "config.json").write_text(json.dumps(config))
    standin = subprocess.Popen([sys.executable, str(REPO_ROOT / "tests" / "zoo" / "cloud_zoo_standin.py"),
                                "--dir", str(directory)], stdout=subprocess.PIPE, text=True)
    return standin, "http://127.0.0.1:" + standin.stdout.readline().strip()


def test_a_parameter_set_while_the_core_runtime_is_built_takes_effect_at_the_next_predict(tmp_path):
    # The build downloads the model from a cloud zoo that answers after a delay,
    # and the parameter changes while it waits for that answer.
    model = json.loads(dummy_document(SimulateParams=True))
    config = {"token": "t", "delay_s": {"download": 5.0},
              "models": {"org/zoo/net": {"checksum": model["Checksum"],
                                         "files": {"net/net.json": json.dumps(model), "net/net.bin": "weights"}}}}
    standin, url = cloud_standin(tmp_path / "cloud", config)
    try:
        log = ResultLog()
        document = {"CloudModelName": "org/zoo/net", "CloudURL": url, "CloudToken": "t"}
        runtime = Corvex.AsyncRuntime(json.dumps(document), log)
        building = threading.Thread(target=runtime.predict, args=(frame(0), "0"))
        building.start()
        requests = tmp_path / "cloud" / "requests.jsonl"
        assert wait_until(lambda: requests.exists() and "download" in requests.read_text())
        runtime.params.SimulateTime_ms = 1
        building.join()
        runtime.predict(frame(1), "1")
        runtime.finish()
    finally:
        standin.kill()
        standin.wait()
    # Frame 0 goes in once the build is done, after the change: it runs on a
    # core runtime rebuilt for it, as does frame 1.
    simulated = [result["DEVICE"][0].get("SimulateTime_ms", 0) for result, _, _ in log.entries]
    assert simulated == [1, 1]


def test_a_rebuild_inside_the_callback_is_refused_and_the_next_predict_outside_does_it():
    refusals = []

    def callback(result, info, context):
        if info == "0":
            runtime.params.SimulateTime_ms = 1
            try:
                runtime.predict(frame(9), "from the callback")
            except RuntimeError as error:
                refusals.append(str(error))
        log(result, info, context)

    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateParams=True), callback)
    runtime.predict(frame(0), "0")
    runtime.finish()
    assert len(refusals) == 1 and "cannot be rebuilt" in refusals[0]
    runtime.predict(frame(1), "1")
    runtime.finish()
    assert [(info, result["DEVICE"][0].get("SimulateTime_ms", 0)) for result, info, _ in log.entries] == [
        ("0", 0), ("1", 1)]


def test_with_waits_then_releases_and_the_object_is_usable_again():
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=20), log)
    with runtime as entered:
        assert entered is runtime
        for n in range(5):
            runtime.predict(frame(n), "")
    assert len(log.entries) == 5
    assert runtime.get_outstanding_results_count() == 0
    runtime.predict(frame(5), "")
    runtime.finish()
    assert [e[0] for e in log.entries] == list(range(6))


def test_with_does_not_swallow_the_bodys_exception():
    runtime = Corvex.AsyncRuntime(dummy_document(), ResultLog())
    with pytest.raises(KeyError):
        with runtime:
            raise KeyError("body")


def test_a_full_queue_times_out_in_predict():
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=1500), ResultLog(), frame_queue_depth=1,
                                  inference_timeout_ms=50)
    with pytest.raises(RuntimeError, match="Timeout waiting for space in inference queue"):
        for n in range(4):
            runtime.predict(frame(n), "")


@pytest.mark.parametrize("ending", ["finish", "with"])
def test_a_wait_that_times_out_raises_and_leaves_no_core_runtime(ending):
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=1500), log, inference_timeout_ms=50)
    with pytest.raises(RuntimeError, match="Timeout waiting for inference completion"):
        if ending == "finish":
            runtime.predict(frame(0), "")
            runtime.finish()
        else:
            with runtime:
                runtime.predict(frame(0), "")
    assert runtime.get_outstanding_results_count() == 0
    runtime.params.SimulateTime_ms = 0
    runtime.predict(frame(1), "after")
    # The 50 ms limit stays: the frame is given all the time a busy machine needs before finish.
    assert wait_until(lambda: runtime.get_outstanding_results_count() == 0)
    runtime.finish()
    assert log.entries[-1][:2] == (1, "after")


def test_one_copy_per_input_later_changes_to_the_buffer_do_not_reach_the_frame():
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=100), log, frame_queue_depth=4)
    buffers = [bytearray(frame({"n": n})) for n in range(3)]
    for n, buffer in enumerate(buffers):
        runtime.predict(buffer, "")
        buffer[:] = b"x" * len(buffer)
    runtime.finish()
    assert [e[0] for e in log.entries] == [{"n": n} for n in range(3)]


def test_a_frame_whose_reading_ends_the_runtime_still_gets_its_result():
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(), log)
    runtime.predict(frame(0), "before")

    class EndingFrame(list):
        """Reading the frame's items runs Python code, which here ends the runtime's core."""

        def __len__(self):
            runtime.__exit__(None, None, None)
            return super().__len__()

    runtime.predict(EndingFrame([frame(1)]), "ending")
    runtime.predict(frame(2), "after")
    runtime.finish()
    assert log.entries == [(0, "before", None), (1, "ending", None), (2, "after", None)]


BAD_FRAMES = [
    ("text", RuntimeError, "pybytes2Tensor: input argument should be bytes array or memoryview"),
    (5, RuntimeError, "pybytes2Tensor: input argument should be bytes array or memoryview"),
    ([b"ok", [b"nested"]], RuntimeError, "pybytes2Tensor: input argument should be bytes array or memoryview"),
    (np.zeros((3, 2), np.uint8).T, RuntimeError,
     "pybytes2Tensor: input buffer must be C-contiguous; use numpy.ascontiguousarray\\(\\) to convert it first"),
    (memoryview(b"abcdef")[::2], RuntimeError, "pybytes2Tensor: input buffer must be C-contiguous"),
    # Object references and text are no input bytes.
    (np.array([1, "a"], dtype=object), RuntimeError,
     "pybytes2Tensor: input argument should be bytes array or memoryview"),
    ([frame(1), np.array([None, None])], RuntimeError,
     "pybytes2Tensor: input argument should be bytes array or memoryview"),
    (np.array(["[1]"]), RuntimeError, "pybytes2Tensor: input argument should be bytes array or memoryview"),
    (np.zeros(2, dtype=[("a", np.int32), ("b", object)]), RuntimeError,
     "pybytes2Tensor: input argument should be bytes array or memoryview"),
]


@pytest.mark.parametrize("bad, error, text", BAD_FRAMES)
def test_bad_frames_are_refused_with_their_texts(bad, error, text):
    runtime = Corvex.AsyncRuntime(dummy_document(), ResultLog())
    with pytest.raises(error, match=text):
        runtime.predict(bad, "")


@pytest.mark.parametrize("dtype", [np.uint8, np.float16, np.complex64, "S8", "V8", bool,
                                   [("a", "<i4"), ("b", "<f4")], [("pair", "<u2", (2,)), ("rest", "S4")]])
def test_arrays_of_plain_numbers_or_bytes_are_taken_as_their_bytes(dtype):
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(), log)
    runtime.predict(np.frombuffer(b"[1, 2]  ", dtype=dtype), "array")
    runtime.finish()
    assert log.entries == [([1, 2], "array", None)]


def test_bad_arguments_are_type_errors():
    with pytest.raises(TypeError):
        Corvex.AsyncRuntime(dummy_document(), None, inference_timeout_ms=-1)
    with pytest.raises(TypeError):
        Corvex.AsyncRuntime(dummy_document(), None, frame_queue_depth=2**31)
    runtime = Corvex.AsyncRuntime(dummy_document(), ResultLog())
    with pytest.raises(TypeError):
        runtime.predict(b"{}", 5)


def test_bad_documents():
    with pytest.raises(Exception):
        Corvex.AsyncRuntime("not json", None)
    with pytest.raises(RuntimeError, match="ModelParams must be initialized with string containing json object"):
        Corvex.AsyncRuntime("[1]", None)
    runtime = Corvex.AsyncRuntime(dummy_document().replace('"DeviceType": "DUMMY"', '"DeviceType": "NOPE"'),
                                  ResultLog())
    with pytest.raises(RuntimeError):
        runtime.predict(frame(0), "")


def test_release_with_frames_outstanding_delivers_them_first():
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=30), log, frame_queue_depth=8)
    for n in range(6):
        runtime.predict(frame(n), "")
    del runtime
    assert [e[0] for e in log.entries] == list(range(6))


def test_exit_while_another_thread_is_inside_predict():
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=50), log, frame_queue_depth=1)
    started = threading.Event()

    def feed():
        started.set()
        for n in range(6):
            runtime.predict(frame(n), "")

    feeder = threading.Thread(target=feed)
    feeder.start()
    started.wait()
    for _ in range(3):
        runtime.__exit__(None, None, None)
    feeder.join()
    runtime.__exit__(None, None, None)
    # Every frame handed over came back, whichever core runtime took it.
    assert sorted(e[0] for e in log.entries) == list(range(6))


SCRIPT = """
import sys
sys.path.insert(0, {module_dir!r})
sys.path.insert(0, {tests_dir!r})
import Corvex
from corvex_support import dummy_document, frame

def callback(result, info, context):
    pass

runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=40), callback, frame_queue_depth=16)
for n in range(10):
    runtime.predict(frame(n), "")
{ending}
"""


@pytest.mark.parametrize("ending", ["", "del runtime",
                                    "import threading; threading.Thread(target=lambda: runtime.finish()).start()"])
def test_a_script_that_exits_with_frames_outstanding_ends_with_status_0(ending, tmp_path):
    import pathlib
    script = tmp_path / "script.py"
    script.write_text(SCRIPT.format(module_dir=str(MODULE_DIR), tests_dir=str(pathlib.Path(__file__).parent),
                                    ending=ending))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_a_callback_that_releases_the_last_reference_to_its_runtime():
    holder = {}
    seen = []

    def callback(result, info, context):
        seen.append(result)
        holder.clear()

    holder["runtime"] = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=20), callback)
    for n in range(3):
        holder["runtime"].predict(frame(n), "")
    # The frames after the release still arrive, at the callback that stays alive.
    assert wait_until(lambda: len(seen) == 3)
    assert not holder
    assert seen == [0, 1, 2]


def test_finish_inside_the_callback_raises_there_and_leaves_the_object_usable():
    errors = []
    log = ResultLog()

    def callback(result, info, context):
        log(result, info, context)
        if result == 0:
            try:
                runtime.finish()
            except RuntimeError as error:
                errors.append(str(error))

    runtime = Corvex.AsyncRuntime(dummy_document(), callback)
    runtime.predict(frame(0), "")
    assert wait_until(lambda: errors)
    assert "inside the result callback" in errors[0]
    runtime.predict(frame(1), "")
    runtime.finish()
    assert [e[0] for e in log.entries] == [0, 1]


RELEASED_IN_ITS_CALLBACK_AT_EXIT = """
import time

import Corvex
from corvex_support import dummy_document, frame

holder = {}
handed_over = []


def callback(result, info, context):
    if handed_over:
        holder.clear()  # the last reference to the runtime goes inside its own callback


runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=3), callback, frame_queue_depth=8,
                              context={"held": list(range(100))})
for n in range(8):
    runtime.predict(frame(n), "")
holder["runtime"] = runtime
del runtime
handed_over.append(True)
end = time.monotonic() + 30
while holder and time.monotonic() < end:
    time.sleep(0.0005)
# The interpreter exits while the released runtime still ends its frames.
"""


def test_a_runtime_released_in_its_own_callback_never_outlives_the_interpreter():
    # The release of the runtime, and of its callback and context, used to run on
    # a thread of its own that raced the interpreter's finalisation (a crash in
    # about one run of four); the exit hook now joins it first.
    failures = []
    for _ in range(5):
        batch = [subprocess.Popen([sys.executable, "-c", RELEASED_IN_ITS_CALLBACK_AT_EXIT], env=script_environment(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for _ in range(4)]
        for process in batch:
            _, err = process.communicate(timeout=60)
            if process.returncode != 0:
                failures.append((process.returncode, err[-500:]))
    assert failures == []


DEEPER_THAN_THE_RECURSION_LIMIT = """
import json
import sys
import threading

import Corvex
from corvex_support import ResultLog, dummy_document, frame

log = ResultLog()
all_submitted = threading.Event()


def callback(result, info, context):
    # Results come in frame order: frame 1's, which stops the run, comes only
    # after frame 2 is submitted.
    if info == "0":
        all_submitted.wait(60)
    log(result, info, context)


runtime = Corvex.AsyncRuntime(dummy_document(), callback)
sys.setrecursionlimit(150)  # frame 1's result nests deeper than a conversion may go
runtime.predict(frame(0), "0")
runtime.predict(b"[" * 200 + b"]" * 200, "1")
runtime.predict(frame(2), "2")
all_submitted.set()
runtime.finish()
try:
    runtime.predict(frame(3), "3")
    refused = ""
except RuntimeError as error:
    refused = str(error)
print(json.dumps({"results": [[Corvex.check_error(r) or r, info] for r, info, _ in log.entries],
                  "refused": refused}))
"""


def test_a_result_that_cannot_be_converted_arrives_as_an_error_result_and_stops_the_run():
    done = subprocess.run([sys.executable, "-c", DEEPER_THAN_THE_RECURSION_LIMIT], env=script_environment(),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    results = report["results"]
    assert [info for _, info in results] == ["0", "1", "2"]  # every frame reaches the callback
    assert results[0][0] == 0 and results[2][0] == 2  # submitted before the stop: delivered
    assert results[1][0].startswith("Result could not be converted to Python: RecursionError")
    assert "stopped after an error result: Result could not be converted to Python" in report["refused"]


def test_predict_after_an_error_result_raises_it_and_no_frame_vanishes():
    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateFail=3), log)
    accepted = 0
    with pytest.raises(RuntimeError, match="(?s)predict: inference stopped after an error result: .*"
                                           "Simulated critical error 3"):
        for n in range(8):
            runtime.predict(frame(n), str(n))
            accepted += 1
            runtime.finish()
    assert accepted == 4
    assert [info for _, info, _ in log.entries] == ["0", "1", "2", "3"]  # each accepted frame came back
    assert runtime.get_outstanding_results_count() == 0
    # A rebuilt core runtime runs again.
    runtime.params.SimulateFail = 0
    runtime.predict(frame(9), "9")
    runtime.finish()
    assert log.entries[-1][:2] == (9, "9")
