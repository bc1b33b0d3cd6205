#!/usr/bin/env python3
"""Python post-processing worker.

The core module starts one such process per worker. It answers MessagePack
requests on a ZeroMQ reply socket: with --protocol ipc (what the engine uses)
a Unix socket named pproc_<--port_id> in --ipc_dir, a directory that only this
user may enter, so that no other local user can reach the worker; with
--protocol tcp the port --port_id of 127.0.0.1, which any local user can. A request
is a map with "action" ("get_info", "add_pp", "forward" or "release_pp"); the
reply is {"rv": "OK", "data": ...} or {"rv": "Err", "msg": text, "err_code": n}.

A post-processing script defines a class PostProcessor(config), where config is
the whole model-parameter document, whose forward(tensors, details) takes the
frame's tensors as numpy arrays (and their descriptions) and returns a value
that JSON can hold (numpy scalars and arrays are converted).

The starting process puts a secret of this process's own into its
environment (KZ_PPROC_SECRET). The secret never travels over the socket:
"get_info" with a "challenge" (bytes) is answered with a "proof",
HMAC-SHA256(secret, "KZ worker proof\n" + challenge), and "add_pp", "forward"
and "release_pp" must carry a "seq" number above that of every request
accepted before and an "auth" token, HMAC-SHA256(secret, "KZ pool request\n"
+ seq as 8 bytes big-endian + action); other requests are refused and load
nothing.

When started by the pool, the process finds in KZ_PPROC_REPORT_FD a pipe on
which it reports "port N" once it serves on port N (or "busy N" when another
program holds the port), and in KZ_PPROC_STDERR_FD the standard error to
keep: until the report, its standard error goes to the starting process,
which shows it when the start fails. With --port_id 0 the system picks a
free loopback port, which the report names.

The process ignores SIGINT (Ctrl-C at a terminal is for the program that
started it), and it ends when its parent is gone: the kernel kills it then,
even in the middle of a long call, and a watcher thread covers the rest.
A request bigger than a quarter of the memory limit is refused by the socket
itself, which drops the connection that sent it.
"""

import ctypes
import os
import signal
import sys

PR_SET_PDEATHSIG = 1


def process_settle():
    """Done first, before the slow imports: SIGINT reaches the whole process
    group at a terminal, and it is the starting program's to handle. The
    starting process blocks SIGINT for the spawn, so that none arrives before
    it is ignored; a pending one is discarded here."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    # Killed by the kernel when the starting thread ends, also while a
    # script is inside a long call that holds the interpreter lock.
    # Whether the parent ended before this is checked once the options are read.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, ctypes.c_ulong(signal.SIGKILL), ctypes.c_ulong(0), ctypes.c_ulong(0),
               ctypes.c_ulong(0))


process_settle()

import argparse  # noqa: E402
import errno  # noqa: E402
import hashlib  # noqa: E402
import hmac  # noqa: E402
import importlib.util  # noqa: E402
import itertools  # noqa: E402
import resource  # noqa: E402
import stat  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402

# Numeric libraries start no thread pools of their own: address space is
# limited and every thread reserves a stack.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import msgpack  # noqa: E402
import numpy as np  # noqa: E402
import zmq  # noqa: E402

SECRET_VARIABLE = "KZ_PPROC_SECRET"
REPORT_FD_VARIABLE = "KZ_PPROC_REPORT_FD"
STDERR_FD_VARIABLE = "KZ_PPROC_STDERR_FD"
WORKER_PROOF_LABEL = b"KZ worker proof\n"
REQUEST_TOKEN_LABEL = b"KZ pool request\n"

# Error codes of "Err" replies. 4 is the core side's own (socket time-out).
ERR_TIME_LIMIT = 1
ERR_UNKNOWN_PP = 2
ERR_SCRIPT = 3
ERR_MEMORY_LIMIT = 5
ERR_BAD_REQUEST = 6
ERR_REFUSED = 7

# The memory limit that sizes the request limit when the worker has none.
DEFAULT_MEMORY_LIMIT_MB = 2048

NUMPY_TYPES = {
    "float32": np.float32,
    "uint8": np.uint8,
    "int8": np.int8,
    "uint16": np.uint16,
    "int16": np.int16,
    "int32": np.int32,
    "int64": np.int64,
    "float64": np.float64,
    "uint32": np.uint32,
    "uint64": np.uint64,
    "void": np.uint8,  # an element type the core side cannot name: raw bytes
}


class TimeLimitExceeded(BaseException):
    """Raised into a computation that ran past the time limit. Not an
    Exception, so that a script's own "except Exception" cannot swallow it."""


class RequestError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


def _on_alarm(_signum, _frame):
    raise TimeLimitExceeded()


class TimeLimit:
    """Interrupts the enclosed computation after `seconds` (SIGALRM)."""

    def __init__(self, seconds):
        self.seconds = seconds

    def __enter__(self):
        if self.seconds > 0:
            signal.setitimer(signal.ITIMER_REAL, self.seconds)

    def __exit__(self, *_exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        return False


def err(code, text):
    return {"rv": "Err", "err_code": code, "msg": text}


def ok(data):
    return {"rv": "OK", "data": data}


def jsonable(value):
    """numpy values into their plain Python equivalents, recursively."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {str(key): jsonable(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(item) for item in value]
    if value is None or isinstance(value, (bool, int, float, str, bytes)):
        return value
    raise TypeError("result value of type %s cannot be sent as JSON" % type(value).__name__)


def tensor_from_request(entry):
    """One element of "tensor_list" as a writable numpy array."""
    if not isinstance(entry, dict):
        raise RequestError(ERR_BAD_REQUEST, "tensor entry is not a map")
    type_name = entry.get("type")
    if type_name not in NUMPY_TYPES:
        raise RequestError(ERR_BAD_REQUEST, "unknown tensor type %r" % (type_name,))
    data = entry.get("data")
    shape = entry.get("shape")
    if not isinstance(data, bytes) or not isinstance(shape, list):
        raise RequestError(ERR_BAD_REQUEST, "tensor entry lacks binary 'data' or a 'shape' list")
    if not all(isinstance(extent, int) and extent >= 0 for extent in shape):
        raise RequestError(ERR_BAD_REQUEST, "tensor shape %r is not a list of sizes" % (shape,))
    dtype = np.dtype(NUMPY_TYPES[type_name])
    if type_name == "void":
        return np.frombuffer(data, dtype=dtype).copy()
    count = 1
    for extent in shape:
        count *= extent
    if count * dtype.itemsize != len(data):
        raise RequestError(
            ERR_BAD_REQUEST,
            "tensor of shape %r and type %s needs %d bytes, got %d"
            % (shape, type_name, count * dtype.itemsize, len(data)),
        )
    return np.frombuffer(data, dtype=dtype).reshape(shape).copy()


def load_script(path, config, counter):
    """Loads the script file at path under a module name of its own and
    makes its PostProcessor(config)."""
    if not isinstance(path, str) or not path:
        raise RequestError(ERR_BAD_REQUEST, "'pp_path' is not a file name")
    module_name = "kz_pproc_script_%d" % next(counter)
    spec = importlib.util.spec_from_file_location(module_name, path)
    if spec is None or spec.loader is None:
        raise RequestError(ERR_SCRIPT, "cannot load Python file '%s'" % path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    maker = getattr(module, "PostProcessor", None)
    if maker is None:
        raise RequestError(ERR_SCRIPT, "Python file '%s' defines no class PostProcessor" % path)
    return maker(config)


def keyed_hash(secret, message):
    return hmac.new(secret, message, hashlib.sha256).digest()


def worker_proof(secret, challenge):
    return keyed_hash(secret, WORKER_PROOF_LABEL + challenge)


def request_token(secret, sequence, action):
    return keyed_hash(secret, REQUEST_TOKEN_LABEL + sequence.to_bytes(8, "big") + action.encode())


class Worker:
    def __init__(self, secret, time_limit, endpoint):
        self.secret = secret.encode()
        self.time_limit = time_limit
        self.endpoint = endpoint
        self.postprocessors = {}
        self.counter = itertools.count(1)
        self.last_sequence = 0

    def authorised(self, request, action):
        """A fresh sequence number with its token; each number is accepted once."""
        sequence, token = request.get("seq"), request.get("auth")
        if type(sequence) is not int or not isinstance(token, bytes):
            return False
        if not self.last_sequence < sequence < 2 ** 64:
            return False
        if not hmac.compare_digest(token, request_token(self.secret, sequence, action)):
            return False
        self.last_sequence = sequence
        return True

    def info(self, request):
        data = {"pid": os.getpid(), "binded_addr": self.endpoint, "time_limit": self.time_limit}
        if "challenge" in request:
            challenge = request["challenge"]
            if not isinstance(challenge, bytes) or not 16 <= len(challenge) <= 1024:
                return err(ERR_BAD_REQUEST, "'challenge' must be 16 to 1024 bytes")
            data["proof"] = worker_proof(self.secret, challenge)
        return ok(data)

    def answer(self, request):
        if not isinstance(request, dict) or not isinstance(request.get("action"), str):
            return err(ERR_BAD_REQUEST, "request is not a map with an 'action'")
        action = request["action"]
        if action == "get_info":
            return self.info(request)
        if action not in ("add_pp", "forward", "release_pp"):
            return err(ERR_BAD_REQUEST, "unknown action %r" % action)
        if not self.authorised(request, action):
            return err(ERR_REFUSED, "request refused: missing, stale or wrong token")
        try:
            return getattr(self, "do_" + action)(request)
        except RequestError as error:
            return err(error.code, str(error))
        except TimeLimitExceeded:
            return err(ERR_TIME_LIMIT, "computation exceeded the time limit of %g s" % self.time_limit)
        except MemoryError:
            return err(ERR_MEMORY_LIMIT, "computation exceeded the memory limit")
        except Exception:  # the script's own error, with its traceback
            return err(ERR_SCRIPT, traceback.format_exc(limit=8))

    def do_add_pp(self, request):
        with TimeLimit(self.time_limit):
            postprocessor = load_script(request.get("pp_path"), request.get("json_config"), self.counter)
        pp_id = "pp%d" % next(self.counter)
        self.postprocessors[pp_id] = postprocessor
        return ok({"pp_id": pp_id})

    def do_forward(self, request):
        postprocessor = self.postprocessors.get(request.get("pp_id"))
        if postprocessor is None:
            raise RequestError(ERR_UNKNOWN_PP, "unknown pp_id %r" % (request.get("pp_id"),))
        entries = request.get("tensor_list")
        details = request.get("details_list", [])
        if not isinstance(entries, list) or not isinstance(details, list):
            raise RequestError(ERR_BAD_REQUEST, "'tensor_list' and 'details_list' must be lists")
        tensors = [tensor_from_request(entry) for entry in entries]
        with TimeLimit(self.time_limit):
            result = postprocessor.forward(tensors, details)
            return ok(jsonable(result))

    def do_release_pp(self, request):
        if self.postprocessors.pop(request.get("pp_id"), None) is None:
            raise RequestError(ERR_UNKNOWN_PP, "unknown pp_id %r" % (request.get("pp_id"),))
        return ok(None)


def parent_watch(parent_pid):
    """Ends this process once its parent is gone (it was reparented)."""
    while True:
        if os.getppid() != parent_pid:
            os._exit(0)
        time.sleep(0.2)


def address_space_limit(memory_limit_mb):
    """Caps the address space at its size after start-up plus the limit, so
    that the limit is what the scripts may take on top of the worker itself."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                baseline = int(line.split()[1]) * 1024
                break
        else:
            baseline = 0
    limit = baseline + memory_limit_mb * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def message_limit(memory_limit_mb):
    """The largest request taken, in bytes: a quarter of the memory limit,
    since a request is held at once with its decoded copy and the tensors
    made from it. The starting process refuses to send bigger ones."""
    megabytes = memory_limit_mb if memory_limit_mb > 0 else DEFAULT_MEMORY_LIMIT_MB
    return megabytes * 1024 * 1024 // 4


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--parent_pid", type=int, required=True)
    parser.add_argument("--port_id", type=int, required=True)
    parser.add_argument("--protocol", default="tcp")
    parser.add_argument("--ipc_dir", default="")
    parser.add_argument("--memory_limit_MB", type=int, default=0)
    parser.add_argument("--time_limit_sec", type=float, default=0.0)
    return parser.parse_args()


def encode_reply(reply):
    return msgpack.packb(reply, use_bin_type=True)


def descriptor_from_environment(name):
    value = os.environ.pop(name, "")
    return int(value) if value.isdigit() else None


class StartReport:
    """The pipe on which the starting process learns where this worker serves."""

    def __init__(self):
        self.report_fd = descriptor_from_environment(REPORT_FD_VARIABLE)
        self.stderr_fd = descriptor_from_environment(STDERR_FD_VARIABLE)

    def bound(self, port):
        # The standard error given to keep comes back first: once the report
        # is read, nobody reads the start's error pipe any more.
        if self.stderr_fd is not None:
            sys.stderr.flush()
            os.dup2(self.stderr_fd, 2)
            os.close(self.stderr_fd)
            self.stderr_fd = None
        self._send("port %d\n" % port)

    def busy(self, port):
        self._send("busy %d\n" % port)

    def _send(self, line):
        if self.report_fd is not None:
            os.write(self.report_fd, line.encode())
            os.close(self.report_fd)
            self.report_fd = None


def listen(socket, port):
    """Binds the loopback port, any free one for port 0, and tells which."""
    socket.bind("tcp://127.0.0.1:%s" % (port if port > 0 else "*"))
    return int(socket.getsockopt_string(zmq.LAST_ENDPOINT).rsplit(":", 1)[1])


def private_directory_problem(path):
    """Why the directory at path is not one only this user may enter (None when it is)."""
    try:
        status = os.lstat(path)
    except OSError as error:
        return "cannot look at it: %s" % error.strerror
    if not stat.S_ISDIR(status.st_mode):
        return "it is not a directory"
    if status.st_uid != os.geteuid() or status.st_mode & 0o077:
        return "it is owned by uid %d with mode %04o, not this user's alone" % (status.st_uid, status.st_mode & 0o7777)
    return None


def ipc_endpoint(directory, port):
    return "ipc://%s" % os.path.join(directory, "pproc_%d" % port)


def request_take(socket):
    """The next request, decoded, or else the error reply to it (a request of
    several parts, or one that is not MessagePack). The message itself is let
    go before the request is answered."""
    frame = socket.recv(copy=False)
    if frame.more:
        while socket.getsockopt(zmq.RCVMORE):  # taken, so that the reply may go out
            socket.recv(copy=False)
        return None, err(ERR_BAD_REQUEST, "request has more than one part")
    try:
        return msgpack.unpackb(frame.buffer, raw=False), None
    except Exception:
        return None, err(ERR_BAD_REQUEST, "request is not MessagePack")


def reply_owed(socket):
    """A reply socket that took a request can only send until it answered."""
    return bool(socket.getsockopt(zmq.EVENTS) & zmq.POLLOUT)


# Sent when even an error reply cannot be encoded (no memory left, say).
FALLBACK_REPLY = msgpack.packb(err(ERR_BAD_REQUEST, "reply cannot be encoded"), use_bin_type=True)


def reply_payload(reply):
    try:
        return encode_reply(reply)
    except Exception as error:
        try:
            return encode_reply(err(ERR_SCRIPT, "result cannot be sent: %s" % error))
        except Exception:
            return FALLBACK_REPLY


def serve_one(socket, worker):
    """Answers one request. A failed receive or send (a dropped peer, memory
    pressure) ends nothing; a reply still owed then goes out at the next call."""
    try:
        request, reply = request_take(socket)
        if reply is None:
            reply = worker.answer(request)
        del request
    except Exception:
        if not reply_owed(socket):
            return
        reply = err(ERR_BAD_REQUEST, "request could not be received or read")
    try:
        socket.send(reply_payload(reply))
    except zmq.ZMQError:
        pass


def serve(options, secret, report):
    if os.getppid() != options.parent_pid:
        print("pproc_worker: the starting process %d is gone" % options.parent_pid, file=sys.stderr)
        return 0
    if options.protocol not in ("tcp", "ipc"):
        print("pproc_worker: protocol %r is not supported" % options.protocol, file=sys.stderr)
        return 2
    if options.protocol == "ipc":
        # Other users must not reach the socket: only a directory of this user's alone will do.
        problem = private_directory_problem(options.ipc_dir) if options.ipc_dir else "no --ipc_dir given"
        if problem is None and options.port_id <= 0:
            problem = "--port_id must number the socket"
        if problem is not None:
            print("pproc_worker: cannot serve in %r: %s" % (options.ipc_dir, problem), file=sys.stderr)
            return 2
    threading.Thread(target=parent_watch, args=(options.parent_pid,), daemon=True).start()
    signal.signal(signal.SIGALRM, _on_alarm)

    context = zmq.Context(1)
    socket = context.socket(zmq.REP)
    socket.setsockopt(zmq.LINGER, 0)
    # A peer that sends more is disconnected before the message is held.
    socket.setsockopt(zmq.MAXMSGSIZE, message_limit(options.memory_limit_MB))
    try:
        if options.protocol == "ipc":
            # A socket left by an earlier process of this worker is replaced.
            endpoint = ipc_endpoint(options.ipc_dir, options.port_id)
            socket.bind(endpoint)
            port = options.port_id
        else:
            port = listen(socket, options.port_id)
            endpoint = "tcp://127.0.0.1:%d" % port
    except zmq.ZMQError as error:
        print("pproc_worker: cannot bind port %d: %s" % (options.port_id, error), file=sys.stderr)
        if error.errno == errno.EADDRINUSE:
            report.busy(options.port_id)
        return 3
    if options.memory_limit_MB > 0:
        address_space_limit(options.memory_limit_MB)

    worker = Worker(secret, options.time_limit_sec, endpoint)
    report.bound(port)
    while True:
        serve_one(socket, worker)


def main():
    report = StartReport()
    options = arguments()
    secret = os.environ.pop(SECRET_VARIABLE, "")
    if not secret:
        print("pproc_worker: %s is not set; refusing to serve" % SECRET_VARIABLE, file=sys.stderr)
        return 2
    return serve(options, secret, report)


if __name__ == "__main__":
    sys.exit(main())
