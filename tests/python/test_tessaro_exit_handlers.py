"""AIModelAsync in an exit handler that runs after the module's own exit hook
(one registered before the import): results can no longer reach Python there,
so the calls say so instead of losing them silently."""

import re
import subprocess
import sys

import pytest

from corvex_support import script_environment
from tessaro_support import server  # noqa: F401 (fixture)

LATE_HANDLER = r'''
import atexit
import sys

from tessaro_support import ResultLog, frame

way, address = sys.argv[1], sys.argv[2]
log = ResultLog()
early = {}


def flush():
    try:
        if way.startswith("frames in the handler"):
            model = Tessaro.AIModelAsync(address, "echo")
            model.observe_output_stream(log)
            with model:
                for n in range(10):
                    model.predict(frame(n), str(n))
            expected = 10
        else:
            model = early["model"]
            if way == "stop_run for frames from before the exit":
                model.stop_run()
            else:
                model.__exit__(None, None, None)
            expected = 3
        print("finished", len(log.entries), "of", expected, flush=True)
    except RuntimeError as error:
        print("raised", str(error).replace("\n", " "), flush=True)


if way != "frames in the handler registered after the import":
    atexit.register(flush)  # before the module's own exit hook: called after it
import Tessaro
if way == "frames in the handler registered after the import":
    atexit.register(flush)
if "from before the exit" in way:
    # Still in flight when the program ends (300 ms each on the server).
    model = Tessaro.AIModelAsync(address, "slow")
    model.observe_output_stream(log)
    model.__enter__()
    for n in range(3):
        model.predict(frame(n), str(n))
    early["model"] = model
'''


@pytest.mark.parametrize("way, refusal", [
    ("frames in the handler", r"predict: the interpreter is shutting down"),
    ("stop_run for frames from before the exit", r"stop_run: [1-3] results were not delivered: the interpreter is"),
    ("leaving with for frames from before the exit", r"__exit__: [1-3] results were not delivered: the interpreter"),
    # Runs before the module's exit hook: every result arrives.
    ("frames in the handler registered after the import", None),
])
def test_an_exit_handler_gets_its_results_or_an_error(server, way, refusal):  # noqa: F811 (fixture)
    done = subprocess.run([sys.executable, "-c", LATE_HANDLER, way, "127.0.0.1:%d" % server.port],
                          env=script_environment(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    outcome = done.stdout.strip()
    if refusal is not None and outcome.startswith("raised"):
        assert re.search(refusal, outcome), outcome
    else:
        # Only a program so slow that every result arrived before its end may finish without an error.
        assert re.fullmatch(r"finished (\d+) of \1", outcome), outcome
