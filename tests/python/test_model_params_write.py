"""Writing ModelParams: compare-then-write and the dirty flag, the three
access forms, refused values (which change nothing), the per-element form of
PRE_PROCESS and the JSON-valued parameters."""

import decimal
import fractions
import json
import math

import numpy as np
import pytest

import Corvex
from corvex_support import (CONTAINERS_SHOWING_MORE, KeyEmptyingItsLists, NumberEmptyingItsLists,
                             looping_while_converted)
from model_params_reference import PRE, ROWS, TOP, f32

ModelParams = Corvex.ModelParams


def params(document=None):
    return ModelParams(json.dumps(document if document is not None else {}))


def document_of(p):
    """The document with the filled-in runtime parameters, as the string form gives it."""
    return json.loads(str(p))


def test_a_write_creates_the_section_and_element_zero_and_sets_dirty():
    p = params()
    p.MaxDetections = 50
    assert document_of(p)["POST_PROCESS"][0]["MaxDetections"] == 50
    assert p.MaxDetections == 50 and p.MaxDetections_defined(0)
    assert p.dirty
    p.dirty = False
    p.MaxDetections = 50
    assert not p.dirty


def test_writing_the_default_into_an_absent_key_is_a_change():
    p = params()
    p.DeviceType = "CPU"
    assert p.dirty and p.DeviceType_defined(0)


def test_element_zero_writes_leave_other_elements_alone():
    p = params({"POST_PROCESS": [{}, {"OutputConfThreshold": 0.5, "Own": 1}]})
    element_one = document_of(p)["POST_PROCESS"][1]
    p.OutputConfThreshold = 0.4
    assert document_of(p)["POST_PROCESS"][1] == element_one
    assert p.OutputConfThreshold == 0.4


def test_top_level_writes():
    p = params()
    p.ConfigVersion = 12
    p.CloudModelName = "zoo/model"
    assert (p.ConfigVersion, p.CloudModelName) == (12, "zoo/model")
    assert document_of(p)["CloudModelName"] == "zoo/model"


@pytest.mark.parametrize("name, first, same_after_narrowing", [
    ("LLMTemperature", 0.8, 0.8000000000001),
    ("InputQuantScale", [0.1], [0.10000000001]),
    ("InputImgStd", [[0.229, 0.224, 0.225]], [[0.229, 0.224, 0.22500000001]]),
    ("OutputYoloBoxScales", [0.1], [0.1]),
])
def test_single_precision_values_are_stored_narrowed_and_compared_narrowed(name, first, same_after_narrowing):
    p = params({"PRE_PROCESS": [{"InputImgStd": [0.229, 0.224]}]})
    setattr(p, name, first)
    assert p.dirty
    p.dirty = False
    setattr(p, name, same_after_narrowing)
    assert not p.dirty


def test_single_precision_reads_back_the_narrowed_value():
    p = params()
    p.LLMTemperature = 0.8
    p.InputQuantScale = [0.1]
    p.InputImgMean = [[0.485, 0.456, 0.406]]
    assert p.LLMTemperature == f32(0.8)
    assert p.InputQuantScale == [0.10000000149011612]
    assert p.InputImgMean == [[f32(0.485), f32(0.456), f32(0.406)]]
    assert document_of(p)["PRE_PROCESS"][0]["InputQuantScale"] == f32(0.1)


def test_double_precision_values_are_stored_unchanged():
    p = params()
    p.InputMelFrequencyRange = [[20.1, 7600.7]]
    p.OutputConfThreshold = 1
    assert p.InputMelFrequencyRange == [[20.1, 7600.7]]
    assert p.OutputConfThreshold == 1.0 and type(p.OutputConfThreshold) is float


def test_unsigned_extremes():
    p = params()
    p.DeviceMask = 18446744073709551615
    assert p.DeviceMask == 18446744073709551615
    p.DeviceMask = 3
    assert p.DeviceMask == 3


NAN = float("nan")
INF = float("inf")


def self_holding_list():
    value = []
    value.append(value)
    return value


def nested(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


REFUSALS = [
    ("DeviceMask", -1, RuntimeError),
    ("DeviceMask", 2**64, RuntimeError),
    ("OutputTopK", -1, RuntimeError),
    ("OutputNumLandmarks", -1, RuntimeError),
    ("MaxDetections", 2147483648, RuntimeError),
    ("MaxDetections", 10.5, RuntimeError),
    ("MaxDetections", "10", RuntimeError),
    ("DeviceType", 5, RuntimeError),
    ("UseRegularNMS", "yes", RuntimeError),
    ("OutputYoloStrides", {8, 16}, RuntimeError),
    ("OutputYoloStrides", "8", RuntimeError),
    ("Connections", [("a", [1])], RuntimeError),
    ("Connections", {"a": 1}, RuntimeError),
    ("LandmarkLabels", "nose", RuntimeError),
    ("OutputYoloAnchors", [[10, 13]], RuntimeError),
    ("OutputYoloAnchors", [[[10.5, 13]]], RuntimeError),
    ("ExtraDeviceParams", {1, 2}, RuntimeError),
    ("InputShape", [1, 3, 224, 224], RuntimeError),
    ("InputShape", [[1, -3]], RuntimeError),
    ("InputShape", [[1.5]], RuntimeError),
    ("InputImgMean", [0.5], RuntimeError),
    ("InputN", 3, TypeError),
    ("InputN", "3", TypeError),
    ("InputN", ["3"], RuntimeError),
    # Not finite, or beyond single precision: stored, such a number would be
    # written out as null, which no reader of the document accepts.
    ("DeviceTimeout_ms", NAN, RuntimeError),
    ("OutputConfThreshold", INF, RuntimeError),
    ("LLMTemperature", 1e39, RuntimeError),
    ("LLMTemperature", -INF, RuntimeError),
    ("InputQuantScale", [NAN], RuntimeError),
    ("InputImgMean", [[0.5, INF]], RuntimeError),
    ("InputMelFrequencyRange", [[20.0, NAN]], RuntimeError),
    ("OutputYoloBoxScales", [1e39], RuntimeError),
    ("ExtraDeviceParams", {"a": [NAN]}, RuntimeError),
    # The JSON conversion recurses once per level.
    ("CompilerOptions", nested(100000), RuntimeError),
    ("CompilerOptions", self_holding_list(), RuntimeError),
]


@pytest.mark.parametrize("name, value, error", REFUSALS, ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSALS)])
def test_a_refused_value_changes_nothing(name, value, error):
    p = params({"PRE_PROCESS": [{"InputShape": [1], "InputImgMean": [1.0]}],
                "POST_PROCESS": [{"MaxDetections": 7}], "DEVICE": [{"DeviceMask": 1}]})
    before = str(p)
    with pytest.raises(error):
        setattr(p, name, value)
    assert str(p) == before
    assert not p.dirty


def test_a_refusal_names_the_parameter_and_what_it_takes():
    with pytest.raises(RuntimeError, match="Parameter MaxDetections: .*'float'.* 32-bit signed integer: "
                                           "10.5 is not a whole number"):
        params().MaxDetections = 10.5
    with pytest.raises(RuntimeError, match="Parameter OutputYoloStrides: .*'list'.* sequence of 32-bit signed "
                                           "integers: True is a boolean, not a number"):
        params().OutputYoloStrides = [8, True]


# The rule the document's readers apply, for what Python writes: a boolean is
# no number and a number no boolean; an integer property takes integers of any
# type and whole reals, never a fraction, whatever type holds it (numpy's
# float32, Decimal and Fraction were truncated by the conversion before).
SETTER_REFUSED = {
    "int": [True, False, np.True_, 3.5, -0.5, np.float32(3.5), decimal.Decimal("3.5"), fractions.Fraction(7, 2),
            math.nan, 2.0**31, "3", None],
    "uint64": [True, np.False_, 3.5, -0.5, np.float16(3.5), decimal.Decimal("-0.5"), -1.0, 2.0**64, None],
    "real": [True, np.False_, "0.5", None, math.inf, 10**400],
    "f32": [False, np.True_, "0.5", 1e39],
    "bool": [1, 0, 1.0, None, "true", np.float32(0)],
    "uint64_list": [[True], [2.5], [np.float32(1.5)], [np.True_], 3],
    "int_list": [[8, True], [8, 16.5], [np.float32(16.5)], "8"],
    "int_list3": [[[[True]]], [[[1.5]]], [[10]]],
    "int_list_map": [{"a": [True]}, {"a": [1.5]}, {"a": 1}, {1: [1]}],
    "f32_list": [[True], [np.True_], [1e39]],
    "real_list": [[False], [math.nan], [10**400]],
}

SETTER_TAKEN = {
    "int": [(3, 3), (3.0, 3), (np.int64(-3), -3), (np.float32(3.0), 3), (decimal.Decimal("3"), 3), (-0.0, 0)],
    "uint64": [(3, 3), (3.0, 3), (np.uint64(2**64 - 1), 2**64 - 1), (2.0**63, 2**63)],
    "real": [(1, 1.0), (np.float32(0.5), 0.5), (decimal.Decimal("0.25"), 0.25)],
    "bool": [(True, True), (np.False_, False)],
    "uint64_list": [([1.0, np.int64(3)], [1, 3])],
    "int_list": [([8.0, np.int32(16)], [8, 16])],
    "int_list3": [([[[10.0, 13]]], [[[10, 13]]])],
    "int_list_map": [({"a": [1.0, np.int16(2)]}, {"a": [1, 2]})],
}


def written(section, value):
    return [value] if section == PRE else value


SETTER_REFUSALS = [(name, section, value) for name, section, value_type, _ in ROWS
                   for value in SETTER_REFUSED.get(value_type, [])]


@pytest.mark.parametrize("name, section, value", SETTER_REFUSALS,
                         ids=[f"{r[0]}-{r[2]!r}" for r in SETTER_REFUSALS])
def test_a_value_the_rule_refuses_is_refused_naming_the_parameter(name, section, value):
    p = params({"PRE_PROCESS": [{}]})
    before = str(p)
    with pytest.raises(RuntimeError, match=f"^Parameter {name}: cannot convert a value of type"):
        setattr(p, name, written(section, value))
    assert str(p) == before
    assert not p.dirty


SETTER_TAKES = [(name, section, value, read) for name, section, value_type, _ in ROWS
                for value, read in SETTER_TAKEN.get(value_type, [])]


@pytest.mark.parametrize("name, section, value, read", SETTER_TAKES,
                         ids=[f"{r[0]}-{r[2]!r}" for r in SETTER_TAKES])
def test_a_value_the_rule_takes_is_stored_as_the_type_holds_it(name, section, value, read):
    p = params({"PRE_PROCESS": [{}]})
    setattr(p, name, written(section, value))
    assert getattr(p, name) == written(section, read)
    stored = document_of(p) if section == TOP else document_of(p)[section][0]
    # Integers are stored as JSON integers, reals as reals.
    assert json.dumps(stored[name]) == json.dumps(read)


def test_usual_nesting_is_taken():
    p = params()
    p.CompilerOptions = nested(200)
    assert p.CompilerOptions == nested(200)


@pytest.mark.parametrize("document", [
    {"POST_PROCESS": [{"MaxDetections": "many"}]},  # stored value of another type
    {"POST_PROCESS": {"MaxDetections": 1}},         # a section that is not a list
    {"POST_PROCESS": [5]},                          # an element that is not an object
])
def test_a_write_over_an_unreadable_place_raises_and_changes_nothing(document):
    p = params(document)
    before = str(p)
    with pytest.raises(RuntimeError):
        p.MaxDetections = 5
    assert str(p) == before
    assert not p.dirty


def test_a_null_section_or_element_becomes_a_list_or_object():
    p = params({"DEVICE": None, "POST_PROCESS": [None]})
    p.DeviceType = "NPU"
    p.MaxDetections = 5
    assert (p.DeviceType, p.MaxDetections) == ("NPU", 5)


# ---------------------------------------------------------------------------
# PRE_PROCESS: one entry per element


def test_entries_beyond_the_section_are_ignored_and_no_element_is_added():
    p = params({"PRE_PROCESS": [{}, {}]})
    assert p.InputN == [0, 0]
    p.InputN = [1, 2, 3]
    assert p.InputN == [1, 2]
    assert len(document_of(p)["PRE_PROCESS"]) == 2
    p.InputN = [5]
    assert p.InputN == [5, 2]


def test_an_empty_pre_process_takes_no_writes():
    p = params({"PRE_PROCESS": []})
    p.InputN = [1]
    p.InputColorSpace = ["BGR"]
    assert p.InputN == [] and not p.dirty
    assert document_of(p)["PRE_PROCESS"] == []


def test_without_pre_process_entry_zero_creates_one_element():
    p = params()
    p.InputColorSpace = ("BGR", "RGB")
    assert p.InputColorSpace == ["BGR"]
    assert document_of(p)["PRE_PROCESS"][0]["InputColorSpace"] == "BGR"
    assert p.dirty


def test_any_iterable_gives_the_entries():
    p = params({"PRE_PROCESS": [{}, {}]})
    p.InputH = (h for h in (224, 320))
    assert p.InputH == [224, 320]
    p.InputShape = iter([[1, 3, 224, 224], (1, 3, 320, 320)])
    assert p.InputShape == [[1, 3, 224, 224], [1, 3, 320, 320]]


@pytest.mark.parametrize("value", ["NCHW", b"NCHW"])
def test_a_bare_text_is_refused_rather_than_split_into_characters(value):
    p = params({"PRE_PROCESS": [{}, {}]})
    with pytest.raises(TypeError, match="InputFmt .*one entry per PRE_PROCESS element"):
        p.InputFmt = value
    assert p.InputFmt == ["auto", "auto"]
    assert not p.InputFmt_defined(0) and not p.dirty


def test_a_text_list_is_written_per_element():
    p = params({"PRE_PROCESS": [{}]})
    p.InputFmt = ["NCHW"]
    assert p.InputFmt == ["NCHW"] and p.InputTensorLayout == ["NCHW"]


def test_writes_never_follow_a_chain():
    p = params({"PRE_PROCESS": [{"InputImgQuantOffset": 7, "InputImgRawDataType": "KZ_FLT"}]})
    p.InputQuantOffset = [3]
    p.InputRawDataType = ["KZ_INT8"]
    assert p.InputQuantOffset == [3.0] and p.InputImgQuantOffset == [7.0]
    assert p.InputImgRawDataType == ["KZ_FLT"]


def test_list_valued_entries_replace_only_their_element():
    p = params({"PRE_PROCESS": [{"InputImgMean": [1]}, {"InputImgMean": [2]}, {"InputImgMean": [3]}]})
    p.InputImgMean = [[0.5, 0.25]]
    assert p.InputImgMean == [[0.5, 0.25], [2.0], [3.0]]


def test_input_shape_is_compared_as_a_whole():
    p = params({"PRE_PROCESS": [{}]})
    p.InputShape = [[1, 3, 224, 224]]
    assert p.dirty
    p.dirty = False
    p.InputShape = [[1, 3, 224, 224]]
    assert not p.dirty
    p.InputShape = [[1, 3, 224]]
    assert p.dirty and p.InputShape == [[1, 3, 224]]


def test_entries_before_a_failing_entry_stay_written():
    p = params({"PRE_PROCESS": [{}, {}]})
    with pytest.raises(RuntimeError):
        p.InputN = [4, "x"]
    assert p.InputN == [4, 0]


# ---------------------------------------------------------------------------
# POST_PROCESS list and map values; JSON values


def test_anchors_strides_labels_and_connections():
    p = params()
    p.OutputYoloAnchors = (((10, 13), (16, 30)),)
    assert p.OutputYoloAnchors == [[[10, 13], [16, 30]]]
    p.OutputYoloAnchors = [[[10, 13]], [[1, 2, 3], []]]
    assert p.OutputYoloAnchors == [[[10, 13]], [[1, 2, 3], []]]
    p.OutputYoloStrides = range(8, 33, 8)
    assert p.OutputYoloStrides == [8, 16, 24, 32]
    p.LandmarkLabels = ["nose", "eye"]
    assert p.LandmarkLabels == ["nose", "eye"]
    p.Connections = {"b": [1], "a": [2, 3]}
    assert list(p.Connections.items()) == [("a", [2, 3]), ("b", [1])]
    p.Connections = {"a": [2, 3]}
    assert p.Connections == {"a": [2, 3]}


def test_an_unchanged_map_leaves_dirty_clear():
    p = params({"POST_PROCESS": [{"Connections": {"a": [2, 3], "b": [1]}}]})
    p.Connections = {"b": [1], "a": [2, 3]}
    assert not p.dirty


@pytest.mark.parametrize("name, section", [("ExtraDeviceParams", "DEVICE"), ("CompilerOptions", "MODEL_PARAMETERS")])
def test_json_valued_parameters(name, section):
    p = params()
    setattr(p, name, {1: [True, None, 1.5, "x", (1, 2)], "n": {"m": -3}})
    expected = {"1": [True, None, 1.5, "x", [1, 2]], "n": {"m": -3}}
    assert getattr(p, name) == expected
    assert document_of(p)[section][0][name] == expected
    p.dirty = False
    setattr(p, name, {"n": {"m": -3}, "1": [True, None, 1.5, "x", [1, 2]]})
    assert not p.dirty
    setattr(p, name, None)
    assert getattr(p, name) is None and p.dirty


@pytest.mark.parametrize("made, held", list(CONTAINERS_SHOWING_MORE.values()), ids=list(CONTAINERS_SHOWING_MORE))
def test_a_json_value_is_what_its_containers_hold(made, held):
    p = params()
    p.CompilerOptions = {"v": made()}
    assert p.CompilerOptions == {"v": held}


def test_a_json_value_that_comes_to_hold_itself_while_it_converts_is_refused():
    p = params()
    before = str(p)
    with pytest.raises(RuntimeError, match="^Parameter CompilerOptions: .*nested deeper than 256 levels"):
        p.CompilerOptions = looping_while_converted()
    assert str(p) == before


def test_a_value_converts_whole_when_a_part_empties_the_lists_that_hold_it():
    # The conversion walks copies no Python code can change, however a key's
    # str() or a number's __float__ reaches them.
    p = params({"PRE_PROCESS": [{}]})
    many = {f"x{i}": [i, i] for i in range(200)}
    p.CompilerOptions = {"v": {KeyEmptyingItsLists(): 1, **many}}
    assert p.CompilerOptions == {"v": {"k": 1, **many}}
    name, section = FIRST_OF_TYPE["real_list"]
    setattr(p, name, written(section, [0.5, NumberEmptyingItsLists(0.25)] + [0.75] * 200))
    assert getattr(p, name) == written(section, [0.5, 0.25] + [0.75] * 200)


def test_an_integer_beyond_the_range_of_reals_is_refused_naming_the_parameter():
    p = params()
    with pytest.raises(RuntimeError, match="^Parameter CompilerOptions: .*an integer lies beyond the range of reals"):
        p.CompilerOptions = {"v": 10**5000}


class FloatRaising:
    """A number whose __float__ raises the given error, as Ctrl-C can meet it."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


FIRST_OF_TYPE = {value_type: (name, section) for name, section, value_type, _ in reversed(ROWS)}


@pytest.mark.parametrize("value_type, value", [("int", lambda v: v), ("real", lambda v: v), ("f32", lambda v: v),
                                               ("real_list", lambda v: [0.5, v])],
                         ids=["int", "real", "f32", "real_list"])
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), ValueError("its own")],
                         ids=["KeyboardInterrupt", "SystemExit", "ValueError"])
def test_an_error_a_number_raises_while_it_converts_is_raised_as_it_is(value_type, value, error):
    name, section = FIRST_OF_TYPE[value_type]
    p = params({"PRE_PROCESS": [{}]})
    before = str(p)
    with pytest.raises(type(error)) as raised:
        setattr(p, name, written(section, value(FloatRaising(error))))
    assert raised.value is error
    assert str(p) == before


def test_a_float_that_is_not_finite_never_reaches_the_document():
    p = params()
    with pytest.raises(RuntimeError):
        p.SimulateTime_ms = math.nan
    assert p.SimulateTime_ms == 0.0
    assert "null" not in str(p)
