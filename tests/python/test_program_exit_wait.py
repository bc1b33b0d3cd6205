"""The exit wait (KZ_PYTHON_EXIT_WAIT_S) bounds the program's whole exit: a
program with a result callback blocked in each module, Corvex and Tessaro,
waits for them once, not once per module; and Ctrl-C during that wait ends it
for the program, whichever module's hook was waiting."""

import signal
import subprocess
import sys
import time

import pytest

from corvex_support import interruptible, script_environment
from task_server_support import running_server, zoo_with_model

BOTH_BLOCKED = r'''
import atexit
import sys
import threading
import time

ended = []
# Registered before the imports: runs after both modules' exit hooks.
atexit.register(lambda: print("%.3f" % (time.monotonic() - ended[0]), flush=True))

import Corvex
import Tessaro
from corvex_support import dummy_document, frame

blocked = {"Corvex": threading.Event(), "Tessaro": threading.Event()}


def blocking(module):
    def callback(*_):
        blocked[module].set()
        threading.Event().wait()  # never returns
    return callback


runtime = Corvex.AsyncRuntime(dummy_document(), blocking("Corvex"))
runtime.predict(frame(0), "0")
stream = Tessaro.AIModelAsync(sys.argv[1], "echo")
stream.observe_output_stream(blocking("Tessaro"))
stream.start_run()
stream.predict(frame(1), "1")
for module, event in blocked.items():
    assert event.wait(120), module
ended.append(time.monotonic())
'''

WAIT_S = 5


def test_callbacks_blocked_in_both_modules_hold_the_exit_for_one_wait(build_dir, tmp_path):
    with running_server(build_dir, zoo_with_model(tmp_path / "zoo")) as server:
        done = subprocess.run([sys.executable, "-c", BOTH_BLOCKED, "127.0.0.1:%d" % server.port],
                              env=script_environment(KZ_PYTHON_EXIT_WAIT_S=str(WAIT_S)), capture_output=True,
                              text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    waited = float(done.stdout.split()[-1])
    # The callbacks get the whole wait, and the client's threads a moment more
    # to end; a wait of each module's own would take twice the wait at least.
    assert WAIT_S - 0.1 <= waited < 2 * WAIT_S - 0.5, done.stdout


# Both callbacks blocked, the modules imported in the order given. The exit
# hook's own check for signals answers SIGUSR1 with no Python frame on the
# stack: then "exit wait" tells that the first hook waits.
BOTH_BLOCKED_INTERRUPTED = r'''
import atexit
import importlib
import os
import signal
import sys
import threading

address, order = sys.argv[1], sys.argv[2].split(",")
modules = {name: importlib.import_module(name) for name in order}
Corvex, Tessaro = modules["Corvex"], modules["Tessaro"]
from corvex_support import dummy_document, frame

blocked = {"Corvex": threading.Event(), "Tessaro": threading.Event()}
hook_waits = threading.Event()
exiting = [False]


def blocking(module):
    def callback(*_):
        blocked[module].set()
        threading.Event().wait()  # never returns
    return callback


def on_usr1(signum, frame):
    if frame is None and exiting[0] and not hook_waits.is_set():
        hook_waits.set()
        print("exit wait", flush=True)


def knock():
    while not hook_waits.wait(0.05):
        if exiting[0]:
            os.kill(os.getpid(), signal.SIGUSR1)


signal.signal(signal.SIGUSR1, on_usr1)
runtime = Corvex.AsyncRuntime(dummy_document(), blocking("Corvex"))
runtime.predict(frame(0), "0")
stream = Tessaro.AIModelAsync(address, "echo")
stream.observe_output_stream(blocking("Tessaro"))
stream.start_run()
stream.predict(frame(1), "1")
for module, event in blocked.items():
    assert event.wait(120), module
threading.Thread(target=knock, daemon=True).start()
atexit.register(lambda: exiting.__setitem__(0, True))  # runs before the modules' hooks
'''

LONG_WAIT_S = 60


@pytest.mark.parametrize("order", ["Corvex,Tessaro", "Tessaro,Corvex"])
def test_ctrl_c_in_the_first_hooks_wait_ends_the_programs_exit_wait(build_dir, tmp_path, order):
    with running_server(build_dir, zoo_with_model(tmp_path / "zoo")) as server:
        process = subprocess.Popen(interruptible([sys.executable, "-c", BOTH_BLOCKED_INTERRUPTED,
                                                  "127.0.0.1:%d" % server.port, order]),
                                   env=script_environment(KZ_PYTHON_EXIT_WAIT_S=str(LONG_WAIT_S)),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert process.stdout.readline() == "exit wait\n", process.stderr.read()[-3000:]
            sent = time.monotonic()
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=4 * LONG_WAIT_S)
            elapsed = time.monotonic() - sent
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert "KeyboardInterrupt" in err, err[-3000:]
    # The second module's hook waits out the rest of the wait unless it ends too.
    assert elapsed < LONG_WAIT_S / 2, (elapsed, err[-3000:])
