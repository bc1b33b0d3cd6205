"""Preprocess and Postprocess from Python: views on the pre-processed tensors,
typed arrays into the post-processor, and the conversion errors."""

import gc
import json

import numpy as np
import pytest

import Corvex


def params(inputs, post=None):
    return Corvex.ModelParams(json.dumps({
        "ConfigVersion": 13,
        "PRE_PROCESS": inputs,
        "POST_PROCESS": [post or {"OutputPostprocessType": "None"}],
    }))


INT_INPUT = {"InputType": "Tensor", "InputShape": [2, 3], "InputRawDataType": "KZ_INT32"}
FLOAT_INPUT = {"InputType": "Tensor", "InputShape": [1, 4], "InputRawDataType": "KZ_FLT"}


def test_preprocess_of_a_tensor_input_reads_the_bytes_as_the_model_input():
    source = np.arange(-3, 3, dtype=np.int32)
    arrays = Corvex.Preprocess(params([INT_INPUT])).forward(source.tobytes())
    assert len(arrays) == 1
    expected = np.frombuffer(source.tobytes(), dtype=np.int32).reshape(2, 3)
    assert arrays[0].dtype == expected.dtype and arrays[0].shape == expected.shape
    np.testing.assert_array_equal(arrays[0], expected)


def test_preprocess_outputs_are_writable_views_on_one_capsule_that_outlive_list_and_object():
    ints = np.arange(6, dtype=np.int32)
    floats = np.array([0.5, -1.0, 2.25, 8.0], dtype=np.float32)
    preprocess = Corvex.Preprocess(params([INT_INPUT, FLOAT_INPUT]))
    arrays = preprocess.forward([ints.tobytes(), floats.tobytes()])
    first, second = arrays
    assert not first.flags["OWNDATA"] and not second.flags["OWNDATA"]
    assert first.base is second.base
    assert type(first.base).__name__ == "PyCapsule"
    del arrays, preprocess
    gc.collect()
    np.testing.assert_array_equal(first, ints.reshape(2, 3))
    first[0, 0] = 1000  # changes that memory only
    np.testing.assert_array_equal(second, floats.reshape(1, 4))
    assert first[0, 0] == 1000
    np.testing.assert_array_equal(first.ravel()[1:], ints[1:])


def test_preprocess_with_too_many_frame_elements_is_refused():
    preprocess = Corvex.Preprocess(params([INT_INPUT]))
    with pytest.raises(RuntimeError):
        preprocess.forward([bytes(24), bytes(24)])
    np.testing.assert_array_equal(preprocess.forward(bytes(24))[0], np.zeros((2, 3), np.int32))


def test_preprocess_refuses_frames_that_are_not_bytes():
    preprocess = Corvex.Preprocess(params([INT_INPUT]))
    with pytest.raises(RuntimeError, match="pybytes2Tensor: input argument should be bytes array or memoryview"):
        preprocess.forward("text")


@pytest.mark.parametrize("size", [-1, -15600])
def test_a_negative_waveform_size_is_refused_naming_the_parameter(size):
    audio = {"InputType": "Audio", "InputRawDataType": "KZ_FLT", "InputWaveformSize": size}
    with pytest.raises(RuntimeError, match="InputWaveformSize must not be negative. Actual: %d" % size):
        Corvex.Preprocess(params([audio]))


def test_construction_refuses_what_is_not_model_params():
    for cls in (Corvex.Preprocess, Corvex.Postprocess):
        with pytest.raises(TypeError):
            cls("{}")


ARRAYS = [
    np.arange(6, dtype=np.float32).reshape(2, 3),
    np.arange(4, dtype=np.float64),
    np.array([-1, 2, -3], dtype=np.int8),
    np.array([1, 2, 255], dtype=np.uint8),
    np.array([[-7, 8]], dtype=np.int16),
    np.array([7, 65535], dtype=np.uint16),
    np.array([-7, 2**31 - 1], dtype=np.int32),
    np.array([7, 2**32 - 1], dtype=np.uint32),
    np.array([-(2**63), 5], dtype=np.int64),
    np.array([2**64 - 1, 5], dtype=np.uint64),
    np.array(3.5, dtype=np.float32),
    np.array([1, 2], dtype="<i4"),
    np.array([1, 2], dtype="=u2"),
]


@pytest.mark.parametrize("array", ARRAYS, ids=lambda a: "%s%s" % (a.dtype.str, a.shape))
def test_pass_through_postprocess_gives_typed_shaped_arrays_equal_to_the_input(array):
    result = Corvex.Postprocess(params([FLOAT_INPUT])).forward(array)
    assert isinstance(result, list) and len(result) == 1
    data = result[0]["data"]
    assert data.dtype == array.dtype.newbyteorder("=")
    assert data.shape == array.shape
    np.testing.assert_array_equal(data, array)


def test_postprocess_takes_a_list_and_copies_each_array_once():
    arrays = (np.ones((2, 2), np.float32), np.arange(3, dtype=np.int64))
    result = Corvex.Postprocess(params([FLOAT_INPUT])).forward(arrays)
    arrays[0][0, 0] = 5
    np.testing.assert_array_equal(result[0]["data"], np.ones((2, 2), np.float32))
    np.testing.assert_array_equal(result[1]["data"], arrays[1])


UNSUPPORTED = [
    (np.array([True, False]), "?"),
    (np.array([1, 2], dtype=np.float16), "e"),
    (np.array([1 + 2j], dtype=np.complex128), "Zd"),
    (np.array([1.0, 2.0], dtype=">f4"), ">f"),
    (np.array([1, 2], dtype=">i8"), ">q"),
    (np.zeros(2, dtype=[("a", "<i4"), ("b", "<f4")]), None),
]


@pytest.mark.parametrize("array, fmt", UNSUPPORTED, ids=lambda v: str(getattr(v, "dtype", v)))
def test_unsupported_formats_are_refused_naming_the_format(array, fmt):
    with pytest.raises(RuntimeError, match="numpy2Tensor: unsupported numpy dtype format '") as error:
        Corvex.Postprocess(params([FLOAT_INPUT])).forward(array)
    if fmt is not None:
        assert "'%s'" % memoryview(array).format in str(error.value)
        assert memoryview(array).format == fmt


def test_postprocess_refuses_non_contiguous_arrays_after_checking_the_format():
    post = Corvex.Postprocess(params([FLOAT_INPUT]))
    transposed = np.arange(6, dtype=np.float32).reshape(2, 3).T
    with pytest.raises(RuntimeError, match="numpy2Tensor: input buffer must be C-contiguous; "
                                           "use numpy.ascontiguousarray\\(\\) to convert it first"):
        post.forward(transposed)
    np.testing.assert_array_equal(post.forward(np.ascontiguousarray(transposed))[0]["data"], transposed)
    with pytest.raises(RuntimeError, match="unsupported numpy dtype format"):
        post.forward(np.zeros((3, 2), bool).T)


def test_postprocess_refuses_objects_without_a_buffer():
    with pytest.raises(RuntimeError, match="numpy2Tensor: input argument must support the buffer protocol"):
        Corvex.Postprocess(params([FLOAT_INPUT])).forward([np.zeros(2, np.float32), "text"])


def test_a_postprocess_that_failed_stays_usable():
    post = Corvex.Postprocess(params([FLOAT_INPUT]))
    with pytest.raises(RuntimeError):
        post.forward(np.zeros(2, bool))
    assert post.forward(np.zeros(2, np.float32))[0]["data"].shape == (2,)


def test_an_unknown_post_processing_type_passes_tensors_through():
    post = Corvex.Postprocess(params([FLOAT_INPUT], {"OutputPostprocessType": "NoSuchType"}))
    array = np.arange(4, dtype=np.uint16).reshape(2, 2)
    result = post.forward([array])
    assert len(result) == 1
    np.testing.assert_array_equal(result[0]["data"], array)
    assert result[0]["shape"] == [2, 2] and result[0]["type"] == "KZ_UINT16"


@pytest.mark.parametrize("name", ["Preprocess", "Postprocess"])
def test_model_params_of_the_client_module_are_refused_as_the_client_refuses_ours(name):
    Tessaro = pytest.importorskip("Tessaro")
    make = getattr(Corvex, name)
    make(params([FLOAT_INPUT]))
    with pytest.raises(TypeError):
        make(Tessaro.ModelParams(str(params([FLOAT_INPUT]))))
