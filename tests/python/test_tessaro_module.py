"""The Tessaro module as Python sees it without a server: functions and their
argument rules, the value classes with their text forms and copies, the
enumerations, the version, the error check, and the refusals of discovery."""

import copy
import json
import re
import socket

import pytest

import Tessaro
from corvex_support import KeyRaising

# The argument part of each signature line; the result types of functions
# registered before the classes they return are the binding library's to name.
FUNCTIONS = [
    ("get_version", "get_version()", "Get API version"),
    ("get_modelzoo_list", "get_modelzoo_list(arg0: str)", "Get list of available models in local model zoo"),
    ("find_model", "find_model(arg0: str, arg1: ", "Find a model matching a set of attributes in local model zoo"),
    ("check_error", "check_error(arg0: object)", "Check given AI server Json response for run-time errors"),
    ("system_info", "system_info(arg0: str)", "Return host system information dictionary"),
    ("dev_ctrl", "dev_ctrl(arg0: str, arg1: json)", "Low level control for Tarn devices"),
    ("trace_manage", "trace_manage(arg0: str, arg1: json)", "Tracing facility management"),
    ("zoo_manage", "zoo_manage(arg0: str, arg1: json)", "Model zoo management"),
    ("shutdown", "shutdown(arg0: str)", "Send shutdown request to AI server"),
    ("ping", "ping(arg0: str)", "Ping server with an instantaneous command"),
    ("detect_subnet_servers", "detect_subnet_servers(arg0: str, arg1: str)", "Scan the defined subnet for TARN servers"),
    ("detect_hostname_servers",
     "detect_hostname_servers(pattern: str, range_start: int, range_end: int, numeral_width: int = 3)",
     "Scan the network for TARN servers with hostnames matching the prefix and range"),
]


@pytest.mark.parametrize("name, arguments, doc", FUNCTIONS)
def test_module_functions_have_their_arguments_and_docstrings(name, arguments, doc):
    lines = getattr(Tessaro, name).__doc__.strip().splitlines()
    assert lines[0].startswith(arguments)
    assert lines[-1] == doc


def test_module_function_results():
    assert Tessaro.get_version.__doc__.startswith("get_version() -> str")
    assert Tessaro.ping.__doc__.startswith("ping(arg0: str) -> bool")
    assert Tessaro.shutdown.__doc__.startswith("shutdown(arg0: str) -> None")
    assert Tessaro.system_info.__doc__.startswith("system_info(arg0: str) -> json")


def test_contents_are_registered_in_order_without_docstrings():
    names = [n for n in vars(Tessaro) if not n.startswith("__")]
    assert names == [name for name, _, _ in FUNCTIONS] + [
        "ModelInfo", "ModelQuery", "DetectionStatus", "OK", "ProtocolMismatch", "HostAlive",
        "ModelParams", "AIModel", "AIModelAsync"]
    assert Tessaro.__doc__ is None
    for cls in (Tessaro.ModelInfo, Tessaro.ModelQuery, Tessaro.AIModel, Tessaro.AIModelAsync):
        assert cls.__doc__ is None


def closed_port():
    """A port on 127.0.0.1 where nothing listens (bound, then released)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.parametrize("call", [
    lambda: Tessaro.get_modelzoo_list(arg0="127.0.0.1:1"),
    lambda: Tessaro.ping(server="127.0.0.1:1"),
    lambda: Tessaro.find_model("127.0.0.1:1", query=Tessaro.ModelQuery()),
    lambda: Tessaro.system_info(5),
    lambda: Tessaro.dev_ctrl("127.0.0.1:1", object()),
    lambda: Tessaro.detect_hostname_servers("h", 1, 2, numeral_width="3"),
])
def test_arguments_by_keyword_or_of_the_wrong_type_are_refused_before_anything_runs(call):
    with pytest.raises(TypeError):
        call()


def nested(levels):
    value = 0
    for _ in range(levels):
        value = [value]
    return value


def holding_itself():
    value = {"a": []}
    value["a"].append(value)
    return value


@pytest.mark.parametrize("name", ["dev_ctrl", "trace_manage", "zoo_manage"])
@pytest.mark.parametrize("request_value", [nested(100_000), {"deep": nested(300)}, holding_itself()],
                         ids=["100000 levels", "300 levels", "holds itself"])
def test_a_request_nested_too_deep_is_refused_before_anything_runs(name, request_value):
    with pytest.raises(ValueError, match="nests lists and dicts deeper than 256 levels, or holds itself"):
        getattr(Tessaro, name)("127.0.0.1:1", request_value)


@pytest.mark.parametrize("name", ["dev_ctrl", "trace_manage", "zoo_manage"])
@pytest.mark.parametrize("error", [KeyboardInterrupt(), ValueError("a key of its own")],
                         ids=["KeyboardInterrupt", "ValueError"])
def test_an_error_raised_while_a_request_converts_is_raised_as_it_is(name, error):
    with pytest.raises(type(error)) as raised:
        getattr(Tessaro, name)("127.0.0.1:1", {"a": 1, KeyRaising(error): 2})
    assert raised.value is error


def test_hostname_scan_takes_keywords_and_a_width_of_three_by_default():
    port = closed_port()
    assert Tessaro.detect_hostname_servers(pattern=f"127.0.0.:{port}", range_start=1, range_end=1) == []
    signature = Tessaro.detect_hostname_servers.__doc__.strip().splitlines()[0]
    assert "numeral_width: int = 3" in signature


def test_enumerations_live_where_they_belong():
    for name, value in (("Yes", 0), ("No", 1), ("Dont_care", 2)):
        member = getattr(Tessaro.ModelQuery, name)
        assert member is getattr(Tessaro.ModelQuery.TriState, name)
        assert int(member) == value and member.name == name and member == member
        assert not hasattr(Tessaro, name)
    assert not hasattr(Tessaro, "TriState")
    for name, value in (("OK", 0), ("ProtocolMismatch", 1), ("HostAlive", 2)):
        member = getattr(Tessaro, name)
        assert member is getattr(Tessaro.DetectionStatus, name)
        assert int(member) == value and member.name == name
    assert Tessaro.DetectionStatus.OK != Tessaro.DetectionStatus.HostAlive


def query_text(name, device, agent, quantized, pruned):
    return (f"ModelQuery: {{'model_name': '{name}', 'device_type': '{device}', 'runtime_agent': '{agent}', "
            f"'model_quantized': '{quantized}', 'model_pruned': '{pruned}'}}")


OTHER = "Don" + chr(0x60) + "t Care"


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, query_text("", "", "", OTHER, OTHER)),
    (("yolo",), {"model_quantized": 0, "model_pruned": 1}, query_text("yolo", "", "", "Yes", "No")),
    (("a'b", "CPU", "N2X"), {"model_quantized": 7, "model_pruned": -1}, query_text("a'b", "CPU", "N2X", OTHER, OTHER)),
    ((), {"model_pruned": 0, "model_quantized": 2}, query_text("", "", "", OTHER, "Yes")),
])
def test_query_text_form(args, kwargs, text):
    assert repr(Tessaro.ModelQuery(*args, **kwargs)) == text


def test_query_attributes_read_and_write():
    query = Tessaro.ModelQuery()
    assert (query.model_name, query.device_type, query.runtime_agent) == ("", "", "")
    assert query.model_quantized == Tessaro.ModelQuery.Dont_care
    assert query.model_pruned == Tessaro.ModelQuery.Dont_care
    query.model_name = "net"
    query.device_type = "DUMMY"
    query.runtime_agent = "DUMMY"
    query.model_quantized = Tessaro.ModelQuery.No
    query.model_pruned = Tessaro.ModelQuery.Yes
    assert repr(query) == query_text("net", "DUMMY", "DUMMY", "No", "Yes")
    with pytest.raises(TypeError):
        query.model_pruned = 1


def test_model_info_text_form_sorts_members_and_keeps_text_as_it_is():
    assert repr(Tessaro.ModelInfo()) == "ModelInfo: {'name': '', 'parameters': {}}"
    info = Tessaro.ModelInfo()
    info.name = "n'1"
    info.extended_params = Tessaro.ModelParams('{"b": 1, "a": [1, 2], "é": "ü"}')
    assert repr(info) == "ModelInfo: {'name': 'n'1', 'parameters': {\"a\":[1,2],\"b\":1,\"é\":\"ü\"}}"


def test_extended_params_refers_to_the_entry_and_assignment_copies():
    info = Tessaro.ModelInfo()
    given = Tessaro.ModelParams('{"DEVICE": [{"DeviceType": "CPU"}]}')
    info.extended_params = given
    given.DeviceType = "DUMMY"
    assert info.extended_params.DeviceType == "CPU"
    view = info.extended_params
    view.DeviceType = "NPU"
    del info
    assert view.DeviceType == "NPU"


def test_copies_are_independent_and_start_clean():
    info = Tessaro.ModelInfo()
    info.name = "first"
    info.extended_params = Tessaro.ModelParams('{"DEVICE": [{"DeviceType": "CPU"}]}')
    info.extended_params.DeviceType = "NPU"
    assert info.extended_params.dirty
    for duplicate in (copy.copy(info), copy.deepcopy(info)):
        assert duplicate.name == "first" and duplicate.extended_params.DeviceType == "NPU"
        assert not duplicate.extended_params.dirty
        duplicate.extended_params.DeviceType = "GPU"
        duplicate.name = "second"
        assert info.extended_params.DeviceType == "NPU" and info.name == "first"
    with pytest.raises(TypeError):
        info.__deepcopy__([])


def test_model_params_of_the_core_module_are_not_accepted():
    Corvex = pytest.importorskip("Corvex")
    info = Tessaro.ModelInfo()
    with pytest.raises(TypeError):
        info.extended_params = Corvex.ModelParams("{}")
    assert Tessaro.ModelParams is not Corvex.ModelParams


def test_version_is_the_release_and_a_build_identifier():
    assert re.fullmatch(r"1\.4\.0\.[A-Za-z0-9]{7}", Tessaro.get_version())


@pytest.mark.parametrize("result, text", [
    ({"success": False, "msg": "boom"}, "boom"),
    ({"success": False}, "Unspecified error"),
    ({"success": True, "msg": "boom"}, ""),
    ({"success": 0, "msg": "boom"}, ""),
    ([{"success": False}], ""),
    ("text", ""),
    (None, ""),
])
def test_check_error(result, text):
    assert Tessaro.check_error(result) == text


def test_unreachable_server_gives_false_ping_and_empty_search():
    address = f"127.0.0.1:{closed_port()}"
    assert Tessaro.ping(address) is False
    found = Tessaro.find_model(address, Tessaro.ModelQuery())
    assert isinstance(found, Tessaro.ModelInfo) and found.name == ""


@pytest.mark.parametrize("call", [Tessaro.system_info, Tessaro.get_modelzoo_list, Tessaro.shutdown])
def test_unreachable_server_is_a_connection_error(call):
    port = closed_port()
    with pytest.raises(RuntimeError, match=f"Error connecting to 127.0.0.1:{port} after 3 retries"):
        call(f"127.0.0.1:{port}")


@pytest.mark.parametrize("subnet, netmask, error, text", [
    ("127.0.0.1", "255.255.250.0", IndexError, "non-contiguous netmask"),
    ("127.0.0.1", "255.0.255.0", ValueError, "non-contiguous netmask"),
    ("127.0.0.1", "255.255.255.256", ValueError, None),
    ("not an address", "255.255.255.255", ValueError, None),
    ("127.0.0.1", "255.254.0.0", ValueError, None),
    ("10.0.0.0", "0.0.0.0", ValueError, None),
])
def test_subnet_scan_refuses_bad_netmasks_addresses_and_huge_subnets(subnet, netmask, error, text):
    with pytest.raises(error) as raised:
        Tessaro.detect_subnet_servers(subnet, netmask)
    if text is not None:
        assert str(raised.value) == text


def test_hostname_scan_refuses_a_huge_range():
    with pytest.raises(ValueError):
        Tessaro.detect_hostname_servers("h", 0, 2**31 - 1, 1)


def test_scans_without_hosts_return_empty_lists():
    assert Tessaro.detect_subnet_servers("127.0.0.1", "255.255.255.254") == []
    assert Tessaro.detect_hostname_servers("127.0.0.", 5, 4, 2) == []


def test_hostname_scan_refuses_a_numeral_that_cannot_be_formatted():
    with pytest.raises(RuntimeError, match="^Error during formatting.$"):
        Tessaro.detect_hostname_servers("h", 1, 1, 2**31 - 1)
