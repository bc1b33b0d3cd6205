"""Fixture worker: the real worker (path in KZ_TEST_REAL_WORKER), except that
a script result "send-garbage" goes out as bytes that are no MessagePack,
"send-no-rv" as a map without "rv" and "send-deep" as a million nested
arrays."""

import importlib.util
import os
import sys

import msgpack

spec = importlib.util.spec_from_file_location("pproc_worker", os.environ["KZ_TEST_REAL_WORKER"])
worker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(worker)

real_encode = worker.encode_reply


def encode_reply(reply):
    data = reply.get("data")
    if data == "send-garbage":
        return b"\xc1\xc1\xc1"
    if data == "send-no-rv":
        return msgpack.packb({"data": 1})
    if data == "send-deep":
        return b"\x91" * 1_000_000 + b"\xc0"
    return real_encode(reply)


worker.encode_reply = encode_reply
sys.exit(worker.main())
