"""Reading ModelParams: the three access forms, per-input fallback chains,
the PRE_PROCESS section in its odd shapes, stored values of the wrong type,
and the _defined methods."""

import json

import pytest

import Corvex
from model_params_reference import CHAINS, INTEGRAL_REALS, NAMES, PRE, REFUSED_VALUES, ROWS, TOP, f32, refusal

ModelParams = Corvex.ModelParams
SECTION = {row[0]: row[1] for row in ROWS}


def params(document):
    return ModelParams(json.dumps(document))


def test_top_level_parameters_are_read_at_the_top_only():
    p = params({"MeasureTime": True, "DEVICE": [{"MeasureTime": False}], "CloudURL": "http://zoo"})
    assert p.MeasureTime is True
    assert p.CloudURL == "http://zoo"
    assert params({"DEVICE": [{"MeasureTime": True}]}).MeasureTime is False


def test_element_zero_parameters_read_only_the_first_element():
    p = params({"DEVICE": [{"DeviceType": "A"}, {"DeviceType": "B"}],
                "POST_PROCESS": [{}, {"OutputConfThreshold": 0.5}]})
    assert p.DeviceType == "A"
    assert p.OutputConfThreshold == 0.3


@pytest.mark.parametrize("device", [[], None, {"DeviceType": "NPU"}, "NPU"])
def test_a_device_section_that_is_not_a_list_of_objects_reads_defaults(device):
    p = params({"DEVICE": device})
    assert p.DeviceType == "CPU"
    assert p.DeviceMask == 18446744073709551615
    assert p.ExtraDeviceParams == {}


def test_per_input_parameters_fall_back_at_the_same_index():
    p = params({"PRE_PROCESS": [{}, {"InputW": 320}, {}], "MODEL_PARAMETERS": [{"ModelInputW": 640}]})
    assert p.InputW == [640, 320, 0]
    assert p.InputW_defined(0) and p.InputW_defined(1) and not p.InputW_defined(2)


def test_model_parameters_element_i_backs_input_i():
    p = params({"PRE_PROCESS": [{}, {}], "MODEL_PARAMETERS": [{"ModelFmt": "NHWC"}, {"ModelFmt": "NCHW"}]})
    assert p.InputTensorLayout == ["NHWC", "NCHW"]
    assert p.InputFmt == ["NHWC", "NCHW"]
    assert p.ModelFmt == "NHWC"


def test_without_pre_process_every_property_reads_one_entry():
    p = params({"MODEL_PARAMETERS": [{"ModelInputN": 4}]})
    assert p.InputN == [4]
    assert p.InputResizeMethod == ["bilinear"]
    assert p.InputShape == [[]]


@pytest.mark.parametrize("pre_process", [[], None])
def test_an_empty_or_null_pre_process_reads_empty_lists(pre_process):
    p = params({"PRE_PROCESS": pre_process, "MODEL_PARAMETERS": [{"ModelInputN": 4}]})
    for name in NAMES:
        if SECTION[name] == "PRE_PROCESS":
            assert getattr(p, name) == [], name


def test_a_pre_process_object_counts_its_members_but_is_not_read():
    p = params({"PRE_PROCESS": {"a": {"InputH": 5}, "InputH": 7}, "MODEL_PARAMETERS": [{"ModelInputH": 9}]})
    assert p.InputH == [9, 0]
    assert p.InputType == ["Image", "Image"]
    assert not p.InputH_defined(1)


@pytest.mark.parametrize("element, expected", [
    ({"InputScaleCoeff": 2.0, "InputNormCoeff": 0.5, "InputImgNormCoeff": 0.25}, 2.0),
    ({"InputNormCoeff": 0.5, "InputImgNormCoeff": 0.25}, 0.5),
    ({"InputImgNormCoeff": 0.25}, 0.25),
    ({}, 1 / 255),
])
def test_the_scale_coefficient_chain(element, expected):
    assert params({"PRE_PROCESS": [element]}).InputScaleCoeff == [expected]


def test_chains_stop_at_the_first_present_link():
    p = params({"PRE_PROCESS": [{"InputNormEn": False, "InputImgNormEn": True}, {"InputImgNormEn": True}]})
    assert p.InputScaleEn == [False, True]
    assert p.InputNormEn == [False, True]
    p = params({"PRE_PROCESS": [{"InputImgRawDataType": "KZ_FLT"}, {"InputFmt": "NHWC"}]})
    assert p.InputRawDataType == ["KZ_FLT", "KZ_UINT8"]
    assert p.InputTensorLayout == ["auto", "NHWC"]


def test_list_valued_fallbacks_and_single_precision_lists():
    p = params({"PRE_PROCESS": [{"InputImgMean": [0.485, 0.25]}, {"InputNormMean": [1, 2, 3]}, {}]})
    assert p.InputImgMean == [[f32(0.485), 0.25], [], []]
    assert p.InputNormMean == [[f32(0.485), 0.25], [1.0, 2.0, 3.0], []]
    assert all(type(v) is float for v in p.InputNormMean[1])


def test_single_precision_values_read_widened():
    p = params({"PRE_PROCESS": [{"InputImgQuantScale": 0.1}], "MODEL_PARAMETERS": [{"LLMTopP": 0.9}]})
    assert p.InputImgQuantScale == [f32(0.1)] == [0.10000000149011612]
    assert p.InputQuantScale == [f32(0.1)]
    assert p.LLMTopP == f32(0.9)


def test_numbers_convert_as_the_json_library_does():
    p = params({"POST_PROCESS": [{"OutputConfThreshold": 1, "MaxDetections": 7, "OutputTopK": 3}]})
    assert p.OutputConfThreshold == 1.0 and type(p.OutputConfThreshold) is float
    assert p.MaxDetections == 7 and p.OutputTopK == 3


def test_list_and_map_values_read_as_new_python_objects():
    p = params({"POST_PROCESS": [{"OutputYoloAnchors": [[[10, 13]], [[1, 2, 3], []]],
                                  "Connections": {"b": [1], "a": [2, 3]},
                                  "LandmarkLabels": ["nose", "eye"]}],
                "DEVICE": [{"ExtraDeviceParams": {"k": [1, 2.5, None, True, "x"]}}]})
    assert p.OutputYoloAnchors == [[[10, 13]], [[1, 2, 3], []]]
    assert list(p.Connections) == ["a", "b"] and p.Connections == {"a": [2, 3], "b": [1]}
    assert p.LandmarkLabels == ["nose", "eye"]
    assert p.ExtraDeviceParams == {"k": [1, 2.5, None, True, "x"]}
    p.ExtraDeviceParams["k"].append(5)
    p.Connections["a"].append(9)
    assert p.ExtraDeviceParams == {"k": [1, 2.5, None, True, "x"]}
    assert p.Connections["a"] == [2, 3]
    assert not p.dirty


@pytest.mark.parametrize("document, name", [
    ({"POST_PROCESS": [{"OutputConfThreshold": "0.5"}]}, "OutputConfThreshold"),
    ({"POST_PROCESS": [{"UseRegularNMS": 1}]}, "UseRegularNMS"),
    ({"DEVICE": [{"DeviceType": 3}]}, "DeviceType"),
    ({"DEVICE": [{"DeviceMask": None}]}, "DeviceMask"),
    ({"MeasureTime": "yes"}, "MeasureTime"),
    ({"PRE_PROCESS": [{}, {"InputN": None}]}, "InputN"),
    ({"PRE_PROCESS": [{"InputNormCoeff": "x", "InputImgNormCoeff": 0.5}]}, "InputScaleCoeff"),
    ({"PRE_PROCESS": [{"InputShape": [1, "a"]}]}, "InputShape"),
    ({"POST_PROCESS": [{"Connections": [1, 2]}]}, "Connections"),
    ({"POST_PROCESS": [{"OutputYoloAnchors": [[10, 13]]}]}, "OutputYoloAnchors"),
    ({"POST_PROCESS": [{"LandmarkLabels": [1]}]}, "LandmarkLabels"),
    ({"POST_PROCESS": [{"OutputTopK": "NaN"}]}, "OutputTopK"),
    ({"POST_PROCESS": [{"OutputTopK": True}]}, "OutputTopK"),
    ({"POST_PROCESS": [{"OutputTopK": [3]}]}, "OutputTopK"),
    ({"DEVICE": [{"SimulateTime_ms": "NaN"}]}, "SimulateTime_ms"),
    ({"DEVICE": [{"SimulateFail": "x"}]}, "SimulateFail"),
])
def test_a_stored_value_of_the_wrong_type_raises_and_is_never_replaced_by_the_default(document, name):
    p = params(document)
    before = str(p)
    with pytest.raises(RuntimeError, match=r"Incorrect JSON configuration: parameter '\w+'.* holds a value of the wrong"):
        getattr(p, name)
    index = len(document.get("PRE_PROCESS", [None])) - 1
    assert getattr(p, name + "_defined")(index)
    assert str(p) == before and not p.dirty


REFUSED = [(name, section, value_type, value, words)
           for name, section, value_type, _ in ROWS for value, words in REFUSED_VALUES[value_type]]


def stored(name, section, value):
    return {name: value} if section == TOP else {section: [{name: value}]}


@pytest.mark.parametrize("name, section, value_type, value, words", REFUSED,
                         ids=[f"{r[0]}-{json.dumps(r[3])}" for r in REFUSED])
def test_a_stored_value_its_type_does_not_take_is_refused_naming_the_parameter(name, section, value_type, value,
                                                                                words):
    # One rule per type, for every parameter of it: the error of id 5 ("Incorrect
    # value of parameter") naming the parameter and its section, never the JSON
    # library's bare exception nor a value converted silently (3.5 read as 3,
    # true as 1).
    p = params(stored(name, section, value))
    with pytest.raises(RuntimeError) as raised:
        getattr(p, name)
    text = str(raised.value)
    assert "Incorrect value of parameter" in text
    assert refusal(name, section, value_type, words) in text
    assert not p.dirty


INTEGRAL = [(name, section, value_type) for name, section, value_type, _ in ROWS if value_type in INTEGRAL_REALS]


@pytest.mark.parametrize("name, section, value_type", INTEGRAL, ids=[r[0] for r in INTEGRAL])
def test_integral_reals_stored_in_integer_parameters_are_read_as_integers(name, section, value_type):
    written, read = INTEGRAL_REALS[value_type]
    value = getattr(params(stored(name, section, written)), name)
    assert value == ([read] if section == PRE else read)
    assert json.dumps(value) == json.dumps([read] if section == PRE else read)  # ints, not floats


def test_reading_never_changes_the_document():
    p = params({"PRE_PROCESS": [None, 5]})
    before = str(p)
    for name in NAMES:
        try:
            getattr(p, name)
        except RuntimeError:
            pass
    assert str(p) == before and not p.dirty


def test_an_invalid_utf8_text_raises_unicode_decode_error_on_reading():
    p = ModelParams()
    p.DeviceType = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        p.DeviceType
    with pytest.raises(RuntimeError):
        str(p)


# ---------------------------------------------------------------------------
# _defined


def test_nothing_is_defined_in_an_empty_document():
    p = ModelParams()
    assert [n for n in NAMES if getattr(p, n + "_defined")(0)] == []


@pytest.mark.parametrize("name", sorted(CHAINS))
def test_each_link_of_a_chain_defines_the_head_at_its_own_index(name):
    for link in CHAINS[name]:
        section = SECTION[link]
        document = {"PRE_PROCESS": [{}, {}], section: [{}, {link: None}]}
        p = params(document)
        assert getattr(p, name + "_defined")(1), link
        assert not getattr(p, name + "_defined")(0), link


def test_parameters_without_a_chain_are_defined_by_their_own_key_only():
    p = params({"PRE_PROCESS": [{"InputN": 1, "InputH": 2, "InputW": 3, "InputC": 4}]})
    assert not p.InputShape_defined(0)
    p = params({"PRE_PROCESS": [{"InputNormMean": [1]}]})
    assert p.InputNormMean_defined(0) and not p.InputImgMean_defined(0)


def test_indexes_outside_the_section_and_top_level_parameters():
    p = params({"ConfigVersion": 3, "POST_PROCESS": [{"OutputConfThreshold": 0.4}],
                "DEVICE": [{}, {"DeviceType": "NPU"}]})
    assert p.OutputConfThreshold_defined(0)
    assert not p.OutputConfThreshold_defined(-1)
    assert not p.OutputConfThreshold_defined(1)
    assert not p.OutputConfThreshold_defined(2**31 - 1)
    assert all(p.ConfigVersion_defined(i) for i in (0, 5, -1, -(2**31)))
    assert p.DeviceType_defined(1) and not p.DeviceType_defined(0) and not p.DeviceType_defined(2)
    assert p.DeviceType == "CPU"


def test_null_counts_as_present():
    p = params({"PRE_PROCESS": [{"InputType": None}]})
    assert p.InputType_defined(0)
    with pytest.raises(RuntimeError):
        p.InputType


@pytest.mark.parametrize("call", [
    lambda p: p.InputN_defined(),
    lambda p: p.InputN_defined("0"),
    lambda p: p.InputN_defined(0.0),
    lambda p: p.InputN_defined(2**31),
    lambda p: p.ConfigVersion_defined(None),
])
def test_the_index_must_be_a_32_bit_int(call):
    with pytest.raises(TypeError):
        call(ModelParams())
