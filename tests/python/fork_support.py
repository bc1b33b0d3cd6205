"""Runs a function in a child forked from a script that a test started: by
os.fork (the child leaves by sys.exit, so exit handlers run) or by
multiprocessing's "fork" start method."""

import json
import multiprocessing
import os
import queue
import select
import signal
import sys
import time


def os_fork(child, limit_s=120):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            os.write(write, json.dumps(child()).encode())
        finally:
            os.close(write)
        sys.exit(0)
    os.close(write)
    # A child that never ends never closes its end of the pipe either: the
    # answer is waited for limit_s at most.
    deadline = time.monotonic() + limit_s
    chunks = []
    with os.fdopen(read, "rb") as pipe:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([pipe], [], [], left)[0]:
                chunks = []  # cut off: no answer, and the child is killed at once
                deadline = None
                break
            chunk = os.read(pipe.fileno(), 65536)
            if not chunk:
                break
            chunks.append(chunk)
    answer = b"".join(chunks).decode()
    if deadline is not None:
        deadline = time.monotonic() + 60
    while deadline is not None and time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return json.loads(answer or "null"), os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return json.loads(answer or "null"), "hung"


def multiprocessing_fork(child, limit_s=120):
    context = multiprocessing.get_context("fork")
    answers = context.Queue()
    process = context.Process(target=lambda: answers.put(child()))
    process.start()
    try:
        answer = answers.get(timeout=limit_s)
    except queue.Empty:
        process.kill()
        process.join()
        return None, "hung"
    process.join(limit_s)
    if process.exitcode is None:
        process.kill()
        process.join()
        return answer, "hung"
    return answer, process.exitcode


def forked(way, child, limit_s=120):
    """child()'s answer (a value JSON can hold) and the child's exit status
    ("hung" for a child that gave no answer within limit_s seconds, or had
    not ended a while after it, which is then killed); way is "os.fork" or
    "multiprocessing"."""
    return (os_fork if way == "os.fork" else multiprocessing_fork)(child, limit_s)
