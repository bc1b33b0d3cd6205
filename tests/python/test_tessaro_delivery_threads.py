"""The threads that deliver AIModelAsync results into Python: each keeps one
Python thread state for its whole life, which goes when the thread ends, also
when a model is closed inside its own callback and when the interpreter exits
with results still arriving."""

import subprocess
import sys
import threading
import weakref

import Tessaro
from corvex_support import script_environment, wait_until
from tessaro_support import address, frame, server  # noqa: F401 (fixtures)


class ThreadMarks:
    """A callback that leaves one mark in a threading.local per thread state it runs
    on: a thread that kept its state across deliveries makes one mark only."""

    class Mark:
        pass

    def __init__(self, inner=None):
        self.local = threading.local()
        self.makers = []  # the thread of each mark made
        self.marks = []  # weak references to the marks
        self.results = []
        self.inner = inner

    def __call__(self, result, info):
        if not hasattr(self.local, "mark"):
            self.local.mark = self.Mark()
            self.makers.append(threading.get_ident())
            self.marks.append(weakref.ref(self.local.mark))
        self.results.append(result)
        if self.inner:
            self.inner(result, info)

    def all_released(self):
        return all(mark() is None for mark in self.marks)


def test_a_delivering_thread_keeps_one_thread_state_until_it_ends(address):
    marks = ThreadMarks()
    with Tessaro.AIModelAsync(address, "echo", frame_queue_depth=4) as model:
        model.stop_run()
        model.observe_output_stream(marks)
        model.start_run()
        for index in range(60):
            model.predict(frame(index))
    assert marks.results == list(range(60))
    assert len(marks.makers) == len(set(marks.makers)), "a thread state was made more than once on one thread"
    # Leaving the block ended the stream and its delivering thread: that
    # thread's state, with what it held, goes soon after.
    assert wait_until(marks.all_released)


def test_results_still_arrive_after_another_model_was_closed_inside_its_callback(address):
    holder = {}
    closed = threading.Event()

    def close_inside(result, info):
        if result == 5 and holder:
            holder["model"].__exit__(None, None, None)
            holder.clear()  # the last reference goes inside the callback
            closed.set()

    closing = ThreadMarks(close_inside)
    holder["model"] = Tessaro.AIModelAsync(address, "echo", frame_queue_depth=4)
    holder["model"].observe_output_stream(closing)
    holder["model"].start_run()
    for index in range(6):
        holder["model"].predict(frame(index))
    assert closed.wait(60)
    # The closed model's delivering thread ended on its own; its state goes.
    assert wait_until(closing.all_released)

    marks = ThreadMarks()
    with Tessaro.AIModelAsync(address, "echo", frame_queue_depth=4) as model:
        model.stop_run()
        model.observe_output_stream(marks)
        model.start_run()
        for index in range(20):
            model.predict(frame(index))
    assert closing.results == list(range(6))
    assert marks.results == list(range(20))


EXIT_WHILE_RESULTS_ARRIVE = """
import sys
import threading

import Tessaro

address = sys.argv[1]
local = threading.local()
delivered = threading.Semaphore(0)
holder = {}


def callback(result, info):
    local.seen = getattr(local, "seen", 0) + 1
    delivered.release()


def close_inside(result, info):
    callback(result, info)
    if result == 50 and holder:
        holder["model"].__exit__(None, None, None)
        holder.clear()


holder["model"] = Tessaro.AIModelAsync(address, "echo", frame_queue_depth=8)
holder["model"].observe_output_stream(close_inside)
holder["model"].start_run()
closing = holder["model"]
try:
    for index in range(60):
        closing.predict(str(index).encode())
except RuntimeError:
    pass  # closed inside its callback meanwhile
del closing
models = [Tessaro.AIModelAsync(address, "echo", frame_queue_depth=8) for _ in range(4)]
for model in models:
    model.observe_output_stream(callback)
    model.start_run()
for index in range(200):
    for model in models:
        model.predict(str(index).encode())
for _ in range(300):
    delivered.acquire()
# The interpreter exits with results of every model still arriving.
"""


def test_the_interpreter_exits_cleanly_while_results_arrive(address):
    failures = []
    for _ in range(3):
        batch = [subprocess.Popen([sys.executable, "-c", EXIT_WHILE_RESULTS_ARRIVE, address],
                                  env=script_environment(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True) for _ in range(3)]
        for process in batch:
            _, err = process.communicate(timeout=120)
            if process.returncode != 0 or "Fatal" in err:
                failures.append((process.returncode, err[-800:]))
    assert failures == []
