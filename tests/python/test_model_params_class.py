"""ModelParams as a class: members and their order, docstrings, defaults,
mandatory parameters, the attribute list, the string form, copies and the
constructor."""

import copy
import json

import pytest

import Corvex
from model_params_reference import DIR_NAMES, MANDATORY, NAMES, ROWS, expected_read

ModelParams = Corvex.ModelParams

MISSING = {
    "ConfigVersion": "Incorrect JSON configuration: parameter 'ConfigVersion' is missing",
    "Checksum": "Incorrect JSON configuration: parameter 'Checksum' is missing",
    "CloudModelName": "Incorrect JSON configuration: parameter 'CloudModelName' is missing",
    "ModelPath": "Incorrect JSON configuration: parameter 'ModelPath' in section 'MODEL_PARAMETERS[ 0 ]' is missing",
}


def test_the_class_has_the_documented_parameters_in_registration_order():
    expected = ["__init__", "dirty", "__copy__", "__deepcopy__", "__dir__", "__str__"]
    for name in NAMES:
        expected += [name + "_defined", name]
    registered = [key for key in vars(ModelParams) if key in set(expected)]
    assert registered == expected
    others = [key for key in vars(ModelParams) if key not in set(expected)]
    assert all(key.startswith("__") for key in others), others


@pytest.mark.parametrize("name", NAMES)
def test_docstrings(name):
    assert getattr(ModelParams, name).__doc__ == "Parameter " + name
    method_doc = getattr(ModelParams, name + "_defined").__doc__.strip().splitlines()
    assert method_doc[0] == f"{name}_defined(self: Corvex.ModelParams, index: int) -> bool"
    assert method_doc[-1] == f"Parameter {name} is defined"


def test_member_docstrings():
    assert ModelParams.dirty.__doc__ == "flag to check if at least one of the parameters was changed"
    assert ModelParams.__init__.__doc__.strip().endswith("JSON text")
    assert "json_text: str = '{}'" in ModelParams.__init__.__doc__


@pytest.mark.parametrize("name, section, value_type, default", [r for r in ROWS if r[3] is not MANDATORY])
def test_every_optional_parameter_reads_its_default(name, section, value_type, default):
    value = getattr(ModelParams(), name)
    expected = expected_read(section, value_type, default)
    assert value == expected
    assert type(value) is type(expected)
    if section == "PRE_PROCESS":
        assert type(value[0]) is type(expected[0])


def test_single_precision_defaults_read_widened():
    params = ModelParams()
    assert params.LLMTemperature == 0.800000011920929
    assert params.LLMTopP == 0.949999988079071
    assert params.LLMMinP == 0.05000000074505806


@pytest.mark.parametrize("name", sorted(MISSING))
def test_mandatory_parameters_raise_when_absent(name):
    with pytest.raises(RuntimeError) as raised:
        getattr(ModelParams(), name)
    assert MISSING[name] in str(raised.value)
    assert "[ERROR]" in str(raised.value)


def test_mandatory_model_path_names_element_zero_even_when_element_one_has_it():
    params = ModelParams('{"MODEL_PARAMETERS": [{}, {"ModelPath": "m.rknn"}]}')
    with pytest.raises(RuntimeError, match=r"'MODEL_PARAMETERS\[ 0 \]'"):
        params.ModelPath
    assert params.ModelPath_defined(1)


def test_mandatory_parameters_read_when_present():
    params = ModelParams('{"ConfigVersion": 11, "Checksum": "abc", "CloudModelName": "m",'
                         ' "MODEL_PARAMETERS": [{"ModelPath": "m.hef"}]}')
    assert (params.ConfigVersion, params.Checksum, params.CloudModelName, params.ModelPath) == (11, "abc", "m", "m.hef")


def test_dir_lists_the_56_names_sorted_whatever_the_document_holds():
    assert dir(ModelParams()) == sorted(DIR_NAMES)
    assert dir(ModelParams('{"DEVICE": [{"DeviceType": "X", "Other": 1}], "Extra": 2}')) == sorted(DIR_NAMES)
    assert ModelParams().__dir__() == DIR_NAMES


def test_str_of_an_empty_document():
    assert str(ModelParams()) == (
        '{"CloudModelName":"","CloudToken":"","CloudURL":"","DEVICE":[],"MODEL_PARAMETERS":[],'
        '"MeasureTime":false,"POST_PROCESS":[],"PRE_PROCESS":[]}')


def test_str_fills_runtime_parameters_into_elements_and_keeps_other_keys_and_utf8():
    params = ModelParams('{"DEVICE": [{"DeviceType": "Kamera-\\u00e4"}], "Custom": [1, 2]}')
    text = str(params)
    assert "Kamera-\u00e4" in text
    document = json.loads(text)
    assert document["DEVICE"][0]["DeviceType"] == "Kamera-\u00e4"
    assert document["DEVICE"][0]["RuntimeAgent"] == "Q3V"
    assert document["Custom"] == [1, 2]
    assert not params.dirty


@pytest.mark.parametrize("make_copy", [copy.copy, lambda p: copy.deepcopy(p), lambda p: p.__deepcopy__({})])
def test_copies_are_independent_and_clean(make_copy):
    source = ModelParams('{"PRE_PROCESS": [{"InputImgMean": [0.5, 0.25]}]}')
    source.DeviceType = "NPU"
    assert source.dirty
    duplicate = make_copy(source)
    assert type(duplicate) is ModelParams
    assert not duplicate.dirty
    assert str(duplicate) == str(source)
    duplicate.InputImgMean = [[1.0]]
    duplicate.DeviceType = "GPU"
    assert source.InputImgMean == [[0.5, 0.25]]
    assert source.DeviceType == "NPU"
    assert source.dirty


def test_deepcopy_requires_a_dict_memo():
    with pytest.raises(TypeError):
        ModelParams().__deepcopy__([])
    with pytest.raises(TypeError):
        ModelParams().__deepcopy__()


@pytest.mark.parametrize("text", ["", "{", "{'a': 1}", "{} {}"])
def test_constructor_refuses_text_that_is_not_json(text):
    with pytest.raises(RuntimeError, match="Parsing error"):
        ModelParams(text)


@pytest.mark.parametrize("text", ["[1]", "null", "3", '"{}"'])
def test_constructor_refuses_json_that_is_not_an_object(text):
    with pytest.raises(RuntimeError, match="ModelParams must be initialized with string containing json object"):
        ModelParams(text)


@pytest.mark.parametrize("argument", [3, None, {"a": 1}])
def test_constructor_refuses_a_non_text(argument):
    with pytest.raises(TypeError):
        ModelParams(argument)


def test_constructor_takes_the_keyword_and_starts_clean():
    params = ModelParams(json_text='{"DEVICE": [{"DeviceType": "NPU"}]}')
    assert params.DeviceType == "NPU"
    assert not params.dirty


def test_constructor_refuses_nesting_that_would_exhaust_the_stack():
    # Copies and the string form of the document recurse once per level.
    deep = '{"DEVICE": [{"ExtraDeviceParams": ' + "[" * 200000 + "]" * 200000 + "}]}"
    with pytest.raises(RuntimeError, match="Parsing error"):
        ModelParams(deep)
    usual = '{"DEVICE": [{"ExtraDeviceParams": ' + "[" * 200 + "]" * 200 + "}]}"
    assert str(copy.copy(ModelParams(usual))).count("[") >= 200


def test_dirty_can_be_set_and_cleared_from_python():
    params = ModelParams()
    params.dirty = True
    assert params.dirty is True
    params.dirty = False
    assert params.dirty is False
    with pytest.raises(TypeError):
        params.dirty = "yes"


def test_the_class_is_local_to_its_module():
    # A module-local class carries pybind11's marker and is not found through
    # the registry that other modules share.
    assert ModelParams.__module__ == "Corvex"
    assert any(key.startswith("__pybind11_module_local") for key in vars(ModelParams))
