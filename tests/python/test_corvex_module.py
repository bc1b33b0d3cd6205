"""The Corvex module: its functions and classes as Python sees them, the core
system it holds, and check_error."""

import inspect
import subprocess
import sys
import types

import pytest

import Corvex
from conftest import MODULE_DIR
from corvex_support import CONTAINERS_SHOWING_MORE, KeyEmptyingItsLists, KeyRaising, looping_while_converted


FUNCTIONS = [
    ("check_error", "check_error(arg0: object) -> str", "Check given inference response for run-time errors"),
    ("system_info", "system_info() -> json", "Return host system information dictionary"),
    ("trace_manage", "trace_manage(arg0: json) -> json", "Tracing facility management"),
]


@pytest.mark.parametrize("name, signature, doc", FUNCTIONS)
def test_module_functions_have_their_signatures_and_docstrings(name, signature, doc):
    lines = getattr(Corvex, name).__doc__.strip().splitlines()
    assert lines[0] == signature
    assert lines[-1] == doc


def test_classes_and_functions_are_defined_in_order_without_module_docstring():
    names = [n for n in vars(Corvex) if not n.startswith("__")]
    assert names == ["check_error", "system_info", "trace_manage", "ModelParams", "AsyncRuntime",
                     "Preprocess", "Postprocess", "Server", "_core_system_ptr_"]
    assert Corvex.__doc__ is None
    for cls in (Corvex.AsyncRuntime, Corvex.Preprocess, Corvex.Postprocess, Corvex.Server):
        assert cls.__doc__ is None


MEMBERS = [
    (Corvex.AsyncRuntime.__init__,
     "__init__(self: Corvex.AsyncRuntime, json_cfg: str, callback: Callable[[object, str, object], None], "
     "frame_queue_depth: int = 8, context: object = None, inference_timeout_ms: int = 180000, "
     "update_if_newer: bool = False) -> None", None),
    (Corvex.AsyncRuntime.set_callback,
     "set_callback(self: Corvex.AsyncRuntime, callback: Callable[[object, str, object], None]) -> None",
     "Attach callback to model output"),
    (Corvex.AsyncRuntime.predict, "predict(self: Corvex.AsyncRuntime, frame: object, frame_info: str) -> None",
     "Schedule model prediction on a byte array"),
    (Corvex.AsyncRuntime.get_outstanding_results_count,
     "get_outstanding_results_count(self: Corvex.AsyncRuntime) -> int",
     "Get the number of outstanding inference results posted so far"),
    (Corvex.AsyncRuntime.finish, "finish(self: Corvex.AsyncRuntime) -> None", "Finalize all outstanding predictions"),
    (Corvex.AsyncRuntime.__enter__, "__enter__(self: object) -> object", None),
    (Corvex.AsyncRuntime.__exit__,
     "__exit__(self: Corvex.AsyncRuntime, type: object, value: object, traceback: object) -> None", None),
    (Corvex.Preprocess.__init__, "__init__(self: Corvex.Preprocess, params: Corvex.ModelParams) -> None",
     "Create preprocessor from model parameters"),
    (Corvex.Preprocess.forward, "forward(self: Corvex.Preprocess, data: object) -> list",
     "Apply preprocessing on given frame data, return list of numpy arrays"),
    (Corvex.Postprocess.__init__, "__init__(self: Corvex.Postprocess, params: Corvex.ModelParams) -> None",
     "Create postprocessor from model parameters"),
    (Corvex.Postprocess.forward, "forward(self: Corvex.Postprocess, data: object) -> object",
     "Apply postprocessing on inference output tensors, return result object"),
    (Corvex.Server.__init__,
     "__init__(self: Corvex.Server, tcp_port: int = 8778, model_zoo_dir: str = '', protocol: str = '') -> None",
     None),
    (Corvex.Server.start, "start(self: Corvex.Server) -> None", "Start server thread"),
    (Corvex.Server.wait, "wait(self: Corvex.Server) -> None", "Effectively wait until server thread exits"),
    (Corvex.Server.stop, "stop(self: Corvex.Server, do_wait: bool = True) -> None", "Stop server thread"),
    (Corvex.Server.is_running, "is_running(self: Corvex.Server) -> bool", "Check if server is running"),
    (Corvex.Server.__enter__, "__enter__(self: object) -> object", None),
    (Corvex.Server.__exit__,
     "__exit__(self: Corvex.Server, type: object, value: object, traceback: object) -> None", None),
]


@pytest.mark.parametrize("member, signature, doc", MEMBERS, ids=lambda v: getattr(v, "__qualname__", None))
def test_class_members_have_their_signatures_and_docstrings(member, signature, doc):
    lines = [line for line in member.__doc__.strip().splitlines() if line]
    assert lines[0] == signature
    if doc is None:
        assert len(lines) == 1
    else:
        assert lines[-1] == doc


def test_params_property_has_its_docstring():
    assert Corvex.AsyncRuntime.params.__doc__.strip() == "Get model parameters collection"


def test_the_module_holds_the_core_system_in_an_unnamed_capsule():
    capsule = Corvex._core_system_ptr_
    assert type(capsule).__name__ == "PyCapsule"
    assert "capsule object NULL" in repr(capsule)


def test_system_info_answers_from_the_core_system_of_the_import():
    # The import built the one core system: asking twice gives the same answer.
    first = Corvex.system_info()
    assert isinstance(first, dict) and first
    assert Corvex.system_info() == first


IMPORT_TWICE = """
import sys
sys.path.insert(0, sys.argv[1])
for attempt in range(2):
    try:
        import Corvex
    except ImportError as error:
        print(repr(str(error)))
    else:
        print("imported")
print("Corvex" in sys.modules)
"""


def test_import_fails_clearly_when_the_core_system_cannot_be_built(build_dir, tmp_path):
    # The core looks for plug-ins beside the module; this one reports a device
    # whose name no device mutex can carry, so the core system cannot be built.
    for source in (next(MODULE_DIR.glob("Corvex.*so")), build_dir / "tests" / "plugins" / "kzt_badname.kzp"):
        (tmp_path / source.name).symlink_to(source)
    done = subprocess.run([sys.executable, "-c", IMPORT_TWICE, str(tmp_path)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # Each attempt names the cause, and nothing of the module is left behind.
    assert lines[0] == lines[1]
    assert "kz_mutex_KZTBAD-bad/name_0" in lines[0]
    assert lines[2] == "False"


@pytest.mark.parametrize("levels", [300, 100_000])
def test_trace_manage_refuses_a_request_nested_too_deep(levels):
    request = 0
    for _ in range(levels):
        request = [request]
    with pytest.raises(ValueError, match="nests lists and dicts deeper than 256 levels, or holds itself"):
        Corvex.trace_manage({"config_get": request})
    looped = []
    looped.append(looped)
    with pytest.raises(ValueError, match="or holds itself"):
        Corvex.trace_manage({"config_get": looped})


@pytest.mark.parametrize("error", [KeyboardInterrupt(), ValueError("a key of its own")],
                         ids=["KeyboardInterrupt", "ValueError"])
def test_an_error_raised_while_a_trace_request_converts_is_raised_as_it_is(error):
    with pytest.raises(type(error)) as raised:
        Corvex.trace_manage({"config_get": 1, KeyRaising(error): 2})
    assert raised.value is error


@pytest.mark.parametrize("made", [made for made, _ in CONTAINERS_SHOWING_MORE.values()],
                         ids=list(CONTAINERS_SHOWING_MORE))
def test_a_trace_request_converts_from_what_its_containers_hold(made):
    assert "config_get" in Corvex.trace_manage({"config_get": made()})


def test_a_trace_request_that_comes_to_hold_itself_while_it_converts_is_refused():
    with pytest.raises(ValueError, match="or holds itself"):
        Corvex.trace_manage({"config_get": looping_while_converted()})


def test_a_trace_request_converts_whole_when_a_key_empties_the_lists_that_hold_it():
    request = {KeyEmptyingItsLists(): 1, **{f"x{i}": [i, i] for i in range(2000)}}
    assert "config_get" in Corvex.trace_manage({"config_get": request})


@pytest.mark.parametrize("request_value", [object(), 10**5000], ids=["object", "integer of 5001 digits"])
def test_trace_manage_refuses_what_is_not_json(request_value):
    with pytest.raises(TypeError):
        Corvex.trace_manage(request_value)


@pytest.mark.parametrize("level", [4, 99, -1, 2**32])
def test_trace_manage_refuses_levels_outside_the_table_and_changes_nothing(level):
    before = Corvex.trace_manage({"config_get": True})["config_get"]
    with pytest.raises(RuntimeError, match="trace level .* of 'CoreRuntime' is out of range"):
        Corvex.trace_manage({"config_set": {"CoreRuntime": level}})
    assert Corvex.trace_manage({"config_get": True})["config_get"] == before
    Corvex.trace_manage({"config_set": {"CoreRuntime": 3}})
    try:
        assert Corvex.trace_manage({"config_get": True})["config_get"]["CoreRuntime"] == "Full"
    finally:
        numbers = {"None": 0, "Basic": 1, "Detailed": 2, "Full": 3}
        Corvex.trace_manage({"config_set": {name: numbers[value] for name, value in before.items()}})


def test_only_the_init_function_is_exported():
    path = next(MODULE_DIR.glob("Corvex.*so"))
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                             check=True).stdout.split()
    exported = [s for s in symbols if s.startswith("PyInit_") or s.startswith("_Z")]
    assert exported == ["PyInit_Corvex"]


class Key:
    """A key whose str() is the given text but that is not a str itself."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


CHECK_ERROR_CASES = [
    ({"success": False, "msg": "device gone"}, "device gone"),
    ({"success": False}, "Unspecified error"),
    ({"success": False, "msg": 7}, "Unspecified error"),
    ({"success": False, "msg": b"bytes"}, "Unspecified error"),
    ({"success": 0, "msg": "no"}, ""),
    ({"success": True, "msg": "no"}, ""),
    ({"msg": "no"}, ""),
    ({Key("success"): False, Key("msg"): "by str()"}, "by str()"),
    ({"success": False, "msg": "ünïcode"}, "ünïcode"),
    ([{"success": False}], ""),
    (None, ""),
    ("success", ""),
]


@pytest.mark.parametrize("obj, expected", CHECK_ERROR_CASES)
def test_check_error(obj, expected):
    assert Corvex.check_error(obj) == expected


def test_check_error_sees_dict_subclasses_and_passes_key_errors_on():
    class Sub(dict):
        pass

    assert Corvex.check_error(Sub(success=False, msg="sub")) == "sub"

    class Bad:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        Corvex.check_error({Bad(): 1})
