"""The garbage collector collects a runtime and its owner when the runtime's
callback or context refers back to the owner (a bound method of the owner,
the owner as context): Corvex.AsyncRuntime and Tessaro.AIModelAsync show
what they hold to the collector."""

import gc
import weakref

import pytest

import Corvex
import Tessaro
from corvex_support import dummy_document, frame
from tessaro_support import ResultLog, address, server  # noqa: F401 (fixtures)
from tessaro_support import frame as tessaro_frame

OWNERS = 20


def owners_left_alive(make):
    """Makes owners that only a cycle keeps, drops them and collects: how many are still alive."""
    alive = []
    for _ in range(OWNERS):
        alive.append(weakref.ref(make()))
    gc.collect()
    return sum(owner() is not None for owner in alive)


class RuntimeOwner:
    def __init__(self, way):
        document = dummy_document()
        if way == "callback is a bound method":
            self.runtime = Corvex.AsyncRuntime(document, self.on_result)
        elif way == "context is the owner":
            self.runtime = Corvex.AsyncRuntime(document, ResultLog(), context=self)
        elif way == "callback set later":
            self.runtime = Corvex.AsyncRuntime(document, None)
            self.runtime.set_callback(self.on_result)
        else:  # "after results": a core runtime exists and delivers through the cycle
            self.results = []
            self.runtime = Corvex.AsyncRuntime(document, self.on_result)
            self.runtime.predict(frame(1), "one")
            self.runtime.finish()
            assert self.results == [1]

    def on_result(self, result, info, context):
        self.results.append(result)


@pytest.mark.parametrize("way", ["callback is a bound method", "context is the owner", "callback set later",
                                 "after results"])
def test_an_async_runtime_in_a_cycle_with_its_owner_is_collected(way):
    assert owners_left_alive(lambda: RuntimeOwner(way)) == 0


class ModelOwner:
    def __init__(self, address, running):
        self.results = []
        self.model = Tessaro.AIModelAsync(address, "echo")
        self.model.observe_output_stream(self.on_result)
        if running:
            self.model.start_run()
            self.model.predict(tessaro_frame(1), "one")
            self.model.stop_run()
            assert self.results == [1]
            # The running session keeps delivering to the first callable until the next start_run.
            self.model.observe_output_stream(self.on_other_result)

    def on_result(self, result, info):
        self.results.append(result)

    def on_other_result(self, result, info):
        self.results.append(result)


def test_a_tessaro_model_in_a_cycle_with_its_owner_is_collected():
    assert owners_left_alive(lambda: ModelOwner("127.0.0.1:1", running=False)) == 0


def test_a_running_tessaro_model_in_a_cycle_with_its_owner_is_collected(address):
    assert owners_left_alive(lambda: ModelOwner(address, running=True)) == 0
