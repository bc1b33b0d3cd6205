"""A program whose CASE waits for a device that another user holds, for the
tests of test_waits_on_held_devices.py, which hold the devices HELD names for
the case (each /dev/shm/kz_mutex_<name>) before starting it.

Usage: held_device_engine.py CASE PART BUILD_DIR

PART "thread": the call runs on a thread of its own, while a third thread
ticks every 0.2 s; two seconds into the wait the program prints
{"ticks": ticks in those two seconds, "waiting": whether the call still waits}.
PART "main": the call runs on the main thread, after "waiting" is printed; once
it ends (SIGINT, sent by the test, should end it) the program prints
{"outcome": "interrupted", "returned" or the error, "held_here": the device
objects this process still holds}. PART "returns": the same, for a call that
ends by itself while the devices are held, without SIGINT.
Either then reads a line (the devices were let go), ends the call, finishes
the case and prints {"call": how the call ended, "after": what the case found}.
"""

import fcntl
import glob
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Devices a case waits for, by object name; another user holds them all.
AKIDA = ["AKIDA-NSOC_V2_0", "AKIDA-NSOC_V2_1"]
DUMMY = ["DUMMY-DUMMY_0", "DUMMY-DUMMY_1", "DUMMY-DUMMY_2"]
HELD = {
    # Device 1 only: the call takes device 0 before it waits for device 1.
    "Corvex.system_info": AKIDA[1:],
    "AsyncRuntime.predict on a full queue": DUMMY,
    "AsyncRuntime.predict after a parameter change": DUMMY,
    "AsyncRuntime.finish": DUMMY,
    "AsyncRuntime.__exit__": DUMMY,
    "AsyncRuntime release": DUMMY,
    "Tessaro.system_info": AKIDA,
    "Tessaro.dev_ctrl": ["Q3V-TARN1_0"],
    "Tessaro.AIModel.predict": DUMMY,
    "Tessaro.AIModelAsync.stop_run": DUMMY,
    "Tessaro.AIModelAsync release": DUMMY,
    # Stopped while a handler waits: part "returns" only.
    "Server.stop asio": AKIDA,
    "Server.stop http": AKIDA,
}
# Every device object of the engines' types: made by the test before the holder takes its own.
OBJECTS = AKIDA + DUMMY + ["Q3V-TARN1_0"]
BOUND_S = 60


def object_path(name):
    return "/dev/shm/kz_mutex_" + name


def held_here(held_elsewhere):
    """The device objects that this process holds: those it cannot lock now, but for the holder's."""
    held = []
    for name in OBJECTS:
        if name in held_elsewhere or not os.path.exists(object_path(name)):
            continue
        descriptor = os.open(object_path(name), os.O_RDONLY)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            held.append(name)
        finally:
            os.close(descriptor)
    return held


def ending_with_parent():
    """Has the calling (child) process killed when its parent ends, however that ends."""
    import ctypes
    import signal
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def until(predicate):
    end = time.monotonic() + BOUND_S
    while not predicate() and time.monotonic() < end:
        time.sleep(0.05)
    return predicate()


def device_wait_told():
    """Whether this program's log tells a wait for a device that another process holds."""
    logs = glob.glob(os.path.join(os.environ["HOME"], ".local/share/Kezoro/traces/*"))
    return any("Waiting for the device lock 'kz_mutex_" in open(log, errors="replace").read() for log in logs)


def dummy_document(**device):
    return json.dumps({
        "ConfigVersion": 13, "Checksum": "0123",
        "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", **device}],
        "PRE_PROCESS": [{"InputType": "Tensor"}],
        "MODEL_PARAMETERS": [{"ModelPath": "/models/dummy_model.bin"}],
        "POST_PROCESS": [{"OutputPostprocessType": "None"}],
    })


def frame(value):
    return json.dumps(value).encode()


class Results:
    """The frame infos of the results a callback got, from any thread."""

    def __init__(self):
        self.infos = []
        self.lock = threading.Lock()

    def __call__(self, result, info, *context):
        with self.lock:
            self.infos.append(info)

    def got(self):
        with self.lock:
            return sorted(self.infos)


class Case:
    """What waits (call), and what the case finds once the devices are free (after)."""

    def __init__(self, name, build_dir):
        self.name = name
        self.build_dir = build_dir
        getattr(self, "setup_" + name.replace(".", "_").replace(" ", "_"))()

    # The in-process engine.

    def setup_Corvex_system_info(self):
        import Corvex
        self.call = Corvex.system_info
        self.after = lambda: len(Corvex.system_info()["Devices"]["AKIDA/NSOC_V2"])

    def runtime_started(self, depth=8):
        import Corvex
        self.results = Results()
        self.runtime = Corvex.AsyncRuntime(dummy_document(), self.results, frame_queue_depth=depth)
        self.runtime.predict(frame(0), "0")  # waits for the devices on a worker thread

    def finished(self):
        self.runtime.finish()
        return self.results.got()

    def setup_AsyncRuntime_predict_on_a_full_queue(self):
        self.runtime_started(depth=1)
        self.call = lambda: self.runtime.predict(frame(1), "1")
        self.after = self.finished

    def setup_AsyncRuntime_predict_after_a_parameter_change(self):
        self.runtime_started()
        self.runtime.params.OutputConfThreshold = 0.25  # the next predict rebuilds the core runtime
        self.call = lambda: self.runtime.predict(frame(1), "1")
        self.after = self.finished

    def setup_AsyncRuntime_finish(self):
        self.runtime_started()
        self.call = self.runtime.finish
        self.after = self.finished

    def setup_AsyncRuntime___exit__(self):
        self.runtime_started()
        self.call = lambda: self.runtime.__exit__(None, None, None)
        self.after = self.finished

    def released(self, kept):
        """A call that drops the last reference to kept[0], whose destruction waits for frame 0's result."""
        def release():
            del kept[:]
            for _ in range(1000):  # an interruption is raised as soon as Python runs again
                os.sched_yield()

        self.call = release
        self.after = lambda: until(lambda: self.results.got() == ["0"]) and self.results.got()

    def setup_AsyncRuntime_release(self):
        self.runtime_started()
        self.released([self.runtime])
        del self.runtime

    def server(self, protocol="asio"):
        import Corvex
        self.port = free_port()
        self.zoo = tempfile.mkdtemp(prefix="kz-held-zoo-")
        os.makedirs(os.path.join(self.zoo, "echo"))
        with open(os.path.join(self.zoo, "echo", "echo.json"), "w") as document:
            document.write(dummy_document())
        self.served = Corvex.Server(self.port, self.zoo, protocol)
        self.served.start()
        self.address = ("http://" if protocol == "http" else "") + "127.0.0.1:%d" % self.port

    def stopping(self, protocol):
        """A server whose handler waits for the devices, for a client's system information, when it stops."""
        import Tessaro
        self.server(protocol)
        threading.Thread(target=Tessaro.system_info, args=(self.address,), daemon=True).start()
        until(device_wait_told)
        self.call = self.served.stop
        self.after = lambda: not self.served.is_running()

    def setup_Server_stop_asio(self):
        self.stopping("asio")

    def setup_Server_stop_http(self):
        self.stopping("http")

    # The client, of a server of this process or of the server program.

    def setup_Tessaro_system_info(self):
        import Tessaro
        self.server()
        self.call = lambda: Tessaro.system_info(self.address)
        self.after = lambda: len(Tessaro.system_info(self.address)["Devices"]["AKIDA/NSOC_V2"])

    def setup_Tessaro_dev_ctrl(self):
        import Tessaro
        program = os.path.join(self.build_dir, "tests", "server_program", "kz_test_task_server")
        self.zoo = tempfile.mkdtemp(prefix="kz-held-zoo-")
        environment = dict(os.environ, KZ_SERVER_BIND_ADDRESS="127.0.0.1", KZ_PLUGINS_ALLOWED="kzt_tarn")
        self.program = subprocess.Popen([program, "0", self.zoo, "asio"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, env=environment,
                                        preexec_fn=ending_with_parent)
        self.address = "127.0.0.1:" + self.program.stdout.readline().split()[1]
        request = {"req_type": "info", "dev_idx": 0}
        self.call = lambda: Tessaro.dev_ctrl(self.address, request)
        self.after = lambda: sorted(Tessaro.dev_ctrl(self.address, request))

    def setup_Tessaro_AIModel_predict(self):
        import Tessaro
        self.server()
        self.model = Tessaro.AIModel(self.address, "echo")
        self.call = lambda: self.model.predict(frame(1))
        self.after = lambda: self.model.predict(frame(2))

    def streaming(self):
        import Tessaro
        self.server()
        self.model = Tessaro.AIModelAsync(self.address, "echo")
        self.results = Results()
        self.model.observe_output_stream(self.results)
        self.model.start_run()
        self.model.predict(frame(0), "0")

    def setup_Tessaro_AIModelAsync_stop_run(self):
        self.streaming()
        self.call = self.model.stop_run
        self.after = lambda: (self.model.stop_run(), self.results.got())[1]

    def setup_Tessaro_AIModelAsync_release(self):
        self.streaming()
        self.released([self.model])
        del self.model

    def end(self):
        program = getattr(self, "program", None)
        if program is not None:
            program.kill()
            program.wait()


def on_thread(case):
    ticks = [0]
    ended = []

    def ticker():
        while True:
            ticks[0] += 1
            time.sleep(0.2)

    def waiter():
        try:
            case.call()
            ended.append("returned")
        except BaseException as error:  # noqa: B036 - whatever ended it is the finding
            ended.append("%s: %s" % (type(error).__name__, error))

    threading.Thread(target=ticker, daemon=True).start()
    waiting = threading.Thread(target=waiter, daemon=True)
    waiting.start()  # returns only when the call lets the other threads run
    time.sleep(1.0)  # into the wait
    before = ticks[0]
    time.sleep(2.0)
    print(json.dumps({"ticks": ticks[0] - before, "waiting": waiting.is_alive()}), flush=True)
    sys.stdin.readline()
    waiting.join(BOUND_S)
    return ended[0] if ended else "still waiting"


def on_main(case):
    outcome = "returned"
    try:
        print("waiting", flush=True)
        case.call()
        for _ in range(1000):
            os.sched_yield()
    except KeyboardInterrupt:
        outcome = "interrupted"
    except BaseException as error:  # noqa: B036
        outcome = "%s: %s" % (type(error).__name__, error)
    print(json.dumps({"outcome": outcome, "held_here": held_here(HELD[case.name])}), flush=True)
    sys.stdin.readline()
    return outcome


def at_exit(case):
    """The call waits on a daemon thread while the program ends."""
    threading.Thread(target=case.call, daemon=True).start()
    time.sleep(1.0)  # into the wait
    print(json.dumps({"exiting": True}), flush=True)
    case.end()


def main():
    name, part, build_dir = sys.argv[1:4]
    case = Case(name, build_dir)
    if part == "exit":
        at_exit(case)
        return
    try:
        call = on_thread(case) if part == "thread" else on_main(case)  # "main" and "returns"
        try:
            after = case.after()
        except BaseException as error:  # noqa: B036
            after = "%s: %s" % (type(error).__name__, error)
        print(json.dumps({"call": call, "after": after}), flush=True)
    finally:
        case.end()
    # Threads of the servers and sessions this case left are not what is tested here.
    os._exit(0)


if __name__ == "__main__":
    main()
