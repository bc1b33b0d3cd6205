"""A program whose daemon thread is inside a blocking call of either module
when the main thread ends exits with status 0: the call returns while the
interpreter finalises, and the thread ends quietly instead of aborting the
process."""

import socket
import subprocess
import sys
import threading

import pytest

from corvex_support import script_environment
from task_server_support import dummy_model, free_port, running_server, zoo_write

SCRIPT = r'''
import sys
import threading
import time

import Corvex
import Tessaro
from corvex_support import dummy_document, frame

way, zoo, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
address = "127.0.0.1:%d" % port
started = threading.Event()


def ignore(*_):
    pass


if way.startswith("Corvex"):
    # Frames of 20 ms through a queue of one: the thread waits in nearly every call.
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=20), ignore, frame_queue_depth=1)
    calls = {
        "Corvex AsyncRuntime.predict": lambda: runtime.predict(frame(1), "1"),
        "Corvex AsyncRuntime.finish": lambda: (runtime.predict(frame(1), "1"), runtime.finish()),
    }
else:
    server = Corvex.Server(port, zoo)
    server.start()
    if way == "Tessaro AIModel.predict":
        model = Tessaro.AIModel(address, "slow")
        calls = {way: lambda: model.predict(frame(1))}
    else:
        model = Tessaro.AIModelAsync(address, "slow", frame_queue_depth=1)
        model.observe_output_stream(ignore)
        model.start_run()
        calls = {
            "Tessaro AIModelAsync.predict": lambda: model.predict(frame(1)),
            "Tessaro AIModelAsync.stop_run": lambda: (model.predict(frame(1)), model.stop_run()),
        }
call = calls[way]


def producer():
    while True:
        call()
        started.set()


threading.Thread(target=producer, daemon=True).start()
assert started.wait(60)
time.sleep(1)
print("end of script", flush=True)
'''

WAYS = [
    "Corvex AsyncRuntime.predict",
    "Corvex AsyncRuntime.finish",
    "Tessaro AIModel.predict",
    "Tessaro AIModelAsync.predict",
    "Tessaro AIModelAsync.stop_run",
]


@pytest.mark.parametrize("way", WAYS)
def test_a_daemon_thread_inside_a_call_at_exit_ends_quietly(way, tmp_path):
    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"slow": dummy_model(SimulateTime_ms=20)})
    # A few runs: the call has to return while the interpreter finalises.
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", SCRIPT, way, str(zoo), str(free_port())],
                              env=script_environment(KZ_SERVER_BIND_ADDRESS="127.0.0.1"),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout == "end of script\n"



# An exit handler registered before the imports runs after the modules' exit
# hooks; while it sleeps, a daemon thread begins a predict. The call must not
# run: the hooks have already seen every call away parked, and the program goes
# on to exit and destroys what the library's code uses. The client reaches the
# server through a relay in the script, which counts what the client sends
# once the handler has begun.
LATE_CALL_SCRIPT = r'''
import atexit
import socket
import sys
import threading
import time

zoo, port = sys.argv[1], int(sys.argv[2])
begin = threading.Event()
sent_late = [0]


def late_handler():
    begin.set()
    time.sleep(3)  # the interpreter lock is free for the daemon threads meanwhile
    print("sent after the exit hooks: %d bytes" % sent_late[0], flush=True)


atexit.register(late_handler)

import Corvex
import Tessaro
from corvex_support import frame


def carry(source, target, counted):
    while True:
        data = source.recv(65536)
        if not data:
            return
        if counted and begin.is_set():
            sent_late[0] += len(data)
        target.sendall(data)


def relay(listener):
    while True:
        client, _ = listener.accept()
        server_side = socket.create_connection(("127.0.0.1", port))
        threading.Thread(target=carry, args=(client, server_side, True), daemon=True).start()
        threading.Thread(target=carry, args=(server_side, client, False), daemon=True).start()


server = Corvex.Server(port, zoo)
server.start()
listener = socket.create_server(("127.0.0.1", 0))
relay_port = listener.getsockname()[1]
threading.Thread(target=relay, args=(listener,), daemon=True).start()
model = Tessaro.AIModel("127.0.0.1:%d" % relay_port, "slow")
model.predict(frame(1))


def late_caller():
    begin.wait()
    model.predict(frame(1))
    print("call returned", flush=True)


threading.Thread(target=late_caller, daemon=True).start()
print("end of script", flush=True)
'''


def test_a_call_a_daemon_thread_begins_after_the_exit_hooks_never_runs(tmp_path):
    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"slow": dummy_model(SimulateTime_ms=20)})
    done = subprocess.run([sys.executable, "-c", LATE_CALL_SCRIPT, str(zoo), str(free_port())],
                          env=script_environment(KZ_SERVER_BIND_ADDRESS="127.0.0.1"),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "end of script\nsent after the exit hooks: 0 bytes\n", done.stderr[-2000:]


# A call that looked at the gate before it closed and lets the interpreter lock
# go only once it holds the client's own lock (a full frame queue) must not
# park there: the exit hook stops the client's receive thread, which takes that
# lock. Thread A's inputs hold it in Python until the hook is inside its wait
# (a delivery of another model keeps it there); the hook's own check for
# signals answers SIGUSR1 with no Python frame on the stack.
HELD_LOCK_SCRIPT = r'''
import atexit, os, signal, sys, threading
import Tessaro

withheld_address, direct_address, hold_file = sys.argv[1], sys.argv[2], sys.argv[3]
delivery_inside = threading.Event()
hook_waits = threading.Event()
exiting = [False]


def deliver(*_):
    delivery_inside.set()
    threading.Event().wait(3)


def on_usr1(signum, frame):
    if frame is None and exiting[0]:
        hook_waits.set()


signal.signal(signal.SIGUSR1, on_usr1)

queued = Tessaro.AIModelAsync(withheld_address, "fast", frame_queue_depth=1)
queued.observe_output_stream(lambda *_: None)
queued.start_run()
open(hold_file, "w").close()  # the relay withholds the results from now on
queued.predict(b"1")  # its queue of one is full

delivering = Tessaro.AIModelAsync(direct_address, "fast", frame_queue_depth=4)
delivering.observe_output_stream(deliver)
delivering.start_run()


class Held(list):
    def __getitem__(self, index):
        hook_waits.wait()
        return list.__getitem__(self, index)


threading.Thread(target=lambda: queued.predict(Held([b"2"])), daemon=True).start()
delivering.predict(b"3")
assert delivery_inside.wait(60)


def knock():
    while not hook_waits.wait(0.05):
        if exiting[0]:
            os.kill(os.getpid(), signal.SIGUSR1)


threading.Thread(target=knock, daemon=True).start()
atexit.register(lambda: exiting.__setitem__(0, True))  # runs before the modules' hooks
print("end of script", flush=True)
'''


def relay_withholding(target_port, hold_file):
    """A relay to target_port that stops passing the server's bytes on once hold_file exists: its
    listening socket and the thread that accepts. Sockets another thread may be using are only ever
    shut down, never closed under it: each is closed once no thread holds it."""
    listener = socket.create_server(("127.0.0.1", 0))

    def carry(source, target, holdable):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if not (holdable and hold_file.exists()):
                    target.sendall(data)
        except OSError:
            pass
        for end in (source, target):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def accept():
        while True:
            try:
                client, _ = listener.accept()
                server_side = socket.create_connection(("127.0.0.1", target_port))
            except OSError:
                return
            threading.Thread(target=carry, args=(client, server_side, False), daemon=True).start()
            threading.Thread(target=carry, args=(server_side, client, True), daemon=True).start()

    accepting = threading.Thread(target=accept, daemon=True)
    accepting.start()
    return listener, accepting


def test_a_call_counted_away_under_the_clients_lock_lets_the_program_exit(build_dir, tmp_path):
    zoo = tmp_path / "zoo"
    zoo_write(zoo, {"fast": dummy_model(SimulateTime_ms=0)})
    hold_file = tmp_path / "hold"
    with running_server(build_dir, zoo) as process:
        listener, accepting = relay_withholding(process.port, hold_file)
        try:
            done = subprocess.run([sys.executable, "-c", HELD_LOCK_SCRIPT,
                                   "127.0.0.1:%d" % listener.getsockname()[1], "127.0.0.1:%d" % process.port,
                                   str(hold_file)],
                                  env=script_environment(), capture_output=True, text=True, timeout=120)
        finally:
            listener.shutdown(socket.SHUT_RDWR)  # ends the accept
            accepting.join(60)
            listener.close()
        assert not accepting.is_alive()
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "end of script\n"
