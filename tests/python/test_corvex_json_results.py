"""JSON results into Python objects: key order, the number rule, tensors as
typed arrays, untyped binary values, and refused tensor descriptions."""

import math

import msgpack
import numpy as np
import pytest

import kz_json_probe


def convert(value):
    return kz_json_probe.convert(msgpack.packb(value, use_bin_type=True))


def tensor(array, type_name):
    return {"shape": list(array.shape), "type": type_name, "data": array.tobytes(), "id": 0, "name": ""}


def test_object_keys_come_in_ascending_order_and_whole_reals_become_ints():
    result = convert({"b": 1.0, "a": 2.5})
    assert list(result) == ["a", "b"]
    assert result["a"] == 2.5 and type(result["a"]) is float
    assert result["b"] == 1 and type(result["b"]) is int


NUMBERS = [
    (2**64 - 1, 2**64 - 1),  # keeps its value, not -1
    (2**63, 2**63),
    (-2**63, -2**63),
    (-5, -5),
    (0, 0),
    (2.0, 2),
    (-3.5, -3.5),
    (1e300, int(1e300)),  # a whole real beyond 64 bits keeps its exact value
]


@pytest.mark.parametrize("value, expected", NUMBERS)
def test_number_rule(value, expected):
    result = convert(value)
    assert result == expected
    assert type(result) is type(expected)


def test_nan_and_infinity_stay_floats():
    assert math.isnan(convert(float("nan")))
    assert convert(float("inf")) == float("inf")
    assert convert(float("-inf")) == float("-inf")


def test_plain_values_and_containers():
    assert convert(None) is None
    assert convert(True) is True and convert(False) is False
    assert convert("tëxt") == "tëxt"
    assert convert([]) == [] and convert({}) == {}
    assert convert([1, [2.5, {"k": None}]]) == [1, [2.5, {"k": None}]]


TYPES = [("KZ_FLT", np.float32), ("KZ_UINT8", np.uint8), ("KZ_INT8", np.int8), ("KZ_UINT16", np.uint16),
         ("KZ_INT16", np.int16), ("KZ_INT32", np.int32), ("KZ_INT64", np.int64), ("KZ_DBL", np.float64),
         ("KZ_UINT32", np.uint32), ("KZ_UINT64", np.uint64)]


@pytest.mark.parametrize("type_name, dtype", TYPES)
def test_a_serialised_tensor_becomes_a_typed_shaped_array(type_name, dtype):
    source = (np.arange(6) * 7 - 3).astype(dtype).reshape(2, 3)
    result = convert(tensor(source, type_name))
    assert result["data"].dtype == np.dtype(dtype)
    assert result["data"].shape == (2, 3)
    np.testing.assert_array_equal(result["data"], source)
    assert result["shape"] == [2, 3] and result["type"] == type_name


def test_the_array_owns_its_bytes_and_uses_only_those_the_shape_needs():
    source = np.arange(4, dtype=np.float32)
    value = tensor(source, "KZ_FLT")
    value["shape"] = [2]
    result = convert(value)["data"]
    np.testing.assert_array_equal(result, source[:2])
    assert result.flags["OWNDATA"] or result.base is not None
    result[0] = 99  # writable, and nobody else sees it
    assert convert(value)["data"][0] == 0


def test_an_empty_shape_gives_a_zero_dimensional_array():
    result = convert({"shape": [], "type": "KZ_INT32", "data": np.int32(-7).tobytes()})["data"]
    assert result.shape == () and result == -7


@pytest.mark.parametrize("value", [
    {"type": "KZ_FLT", "data": b"\x01\x02\x03"},
    {"shape": [3], "data": b"\x01\x02\x03"},
    [b"\x01\x02\x03"],
])
def test_binary_without_both_siblings_is_a_flat_uint8_array(value):
    result = convert(value)
    data = result["data"] if isinstance(result, dict) else result[0]
    assert data.dtype == np.uint8
    np.testing.assert_array_equal(data, [1, 2, 3])


def test_binary_at_the_top_level_is_a_flat_uint8_array():
    data = convert(b"\x00\xff")
    assert data.dtype == np.uint8
    np.testing.assert_array_equal(data, [0, 255])


@pytest.mark.parametrize("type_name", ["KZ_UNDEFINED", "not a type"])
def test_an_undefined_element_type_keeps_its_bytes(type_name):
    raw = bytes(range(12))
    data = convert({"shape": [2, 3], "type": type_name, "data": raw})["data"]
    assert data.dtype.kind == "V"
    assert data.shape == (2, 3)
    assert data.dtype.itemsize == 2
    assert data.tobytes() == raw


@pytest.mark.parametrize("shape", [[2**32, 2**32], [2**63, 2], [2**64 - 1], [4, 4]])
def test_a_shape_beyond_the_binary_is_refused(shape):
    with pytest.raises(RuntimeError, match="shape"):
        convert({"shape": shape, "type": "KZ_FLT", "data": bytes(8)})


@pytest.mark.parametrize("fields", [
    {"type": "thumbnail", "shape": "square"},
    {"type": 3, "shape": [1]},
    {"type": "KZ_FLT", "shape": [1.5]},
    {"type": "KZ_FLT", "shape": [-1]},
    {"type": "KZ_FLT", "shape": [1, "2"]},
    {"type": "KZ_FLT", "shape": {"w": 1}},
    {"type": None, "shape": [1]},
], ids=["text shape", "number type", "fractional dimension", "negative dimension", "text dimension", "object shape",
        "null type"])
def test_type_and_shape_of_the_wrong_kinds_make_a_plain_dict(fields):
    # Only a tensor's fields make a tensor: a result's own "type" and "shape"
    # leave its binary members flat uint8 arrays and its other members as they are.
    result = convert({**fields, "png": b"\x89PNG\x01\x02\x03\x04"})
    assert result["png"].dtype == np.uint8
    np.testing.assert_array_equal(result["png"], list(b"\x89PNG\x01\x02\x03\x04"))
    assert {key: result[key] for key in fields} == fields


def test_deep_nesting_raises_instead_of_exhausting_the_stack():
    depth = 1100  # past the recursion limit, within what the (recursive) MessagePack reader handles
    packed = b"\x91" * depth + b"\xc0"  # arrays of one element, innermost None
    with pytest.raises(RecursionError):
        kz_json_probe.convert(packed)
