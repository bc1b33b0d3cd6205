"""Shared fixtures of the Tessaro tests: a task server over a zoo of DUMMY
documents, its address (parametrised by protocol, so that the model-class
tests can run over each transport the server offers), frames and a result
log."""

import json
import threading

import pytest

from task_server_support import dummy_model, running_server, zoo_write

LABELS = {"0": "cat", "1": "dog"}


def two_input_model():
    document = dummy_model()
    document["PRE_PROCESS"] = [{"InputType": "Tensor"}, {"InputType": "Tensor"}]
    return document


ZOO = {
    "echo": dummy_model(),
    "two_inputs": two_input_model(),
    "fail": dummy_model(SimulateFail=1),
    "abort": dummy_model(SimulateAbort=True),
    "slow": dummy_model(SimulateTime_ms=300),
    "labelled": dict(dummy_model(), POST_PROCESS=[{"OutputPostprocessType": "None", "LabelsPath": "labels.json"}]),
}

# The protocols over which the model classes are run; each gives the
# address of the one server under test.
PROTOCOLS = ["asio", "http"]


def address_of(protocol, port):
    return f"127.0.0.1:{port}" if protocol == "asio" else f"{protocol}://127.0.0.1:{port}"


@pytest.fixture
def server(build_dir, tmp_path, request):
    """The task server program over ZOO; the process, with its port as .port.
    It serves the protocol of the test's address parameter (TCP without one)."""
    callspec = getattr(request.node, "callspec", None)
    protocol = callspec.params.get("address", "asio") if callspec else "asio"
    zoo = tmp_path / "zoo"
    zoo_write(zoo, ZOO)
    (zoo / "labelled" / "labels.json").write_text(json.dumps(LABELS))
    with running_server(build_dir, zoo, protocol) as process:
        yield process


@pytest.fixture(params=PROTOCOLS)
def address(request, server):
    """The server's address as the client module takes it."""
    return address_of(request.param, server.port)


def frame(value):
    return json.dumps(value).encode()


class ResultLog:
    """Collects (result, info) callback calls from any thread; waits for a number of them."""

    def __init__(self):
        self.entries = []
        self.condition = threading.Condition()

    def __call__(self, result, info):
        with self.condition:
            self.entries.append((result, info))
            self.condition.notify_all()

    def wait_for(self, count, timeout=60):
        with self.condition:
            assert self.condition.wait_for(lambda: len(self.entries) >= count, timeout), self.entries
            return list(self.entries)
