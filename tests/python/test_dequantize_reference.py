"""Dequantised outputs equal numpy's (x - zero) in float32 times the double scale."""

import numpy as np
import pytest

import kz_driver

DOCUMENT = {"POST_PROCESS": [{"OutputPostprocessType": "Dequantization"}]}


def quantised(array, axis, scales, zeros, tensor_id=0):
    spec = kz_driver.tensor(array, tensor_id)
    spec["quantization"] = {"axis": axis, "scale": [float(s) for s in scales], "zero": [int(z) for z in zeros]}
    return spec


def reference(array, axis, scales, zeros):
    if axis < 0:
        scale = np.float64(scales[0])
        zero = np.float32(zeros[0])
    else:
        view = [1] * array.ndim
        view[axis] = -1
        scale = np.asarray(scales, dtype=np.float64).reshape(view)
        zero = np.asarray(zeros, dtype=np.float32).reshape(view)
    difference = array.astype(np.float32) - zero  # float32 subtraction
    return (difference.astype(np.float64) * scale).astype(np.float32)


DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.int32, np.int64, np.uint32, np.uint64, np.float32, np.float64]


# Scales that a float holds exactly (as model runtimes deliver them) and scales that only a double holds.
SCALE_TYPES = [np.float32, np.float64]


@pytest.mark.parametrize("scale_type", SCALE_TYPES, ids=[np.dtype(d).name for d in SCALE_TYPES])
@pytest.mark.parametrize("dtype", DTYPES, ids=[np.dtype(d).name for d in DTYPES])
@pytest.mark.parametrize("axis", [-1, 0, 2, 3])
def test_values_match_numpy(build_dir, dtype, axis, scale_type):
    rng = np.random.default_rng(DTYPES.index(dtype) * 10 + axis + 1 + SCALE_TYPES.index(scale_type) * 1000)
    shape = (2, 3, 4, 5)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        array = rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)
    else:
        array = rng.normal(0.0, 1000.0, size=shape).astype(dtype)
    entries = 1 if axis < 0 else shape[axis]
    scales = rng.uniform(1e-4, 2.0, size=entries).astype(scale_type)
    zeros = rng.integers(-200, 200, size=entries)
    output = kz_driver.run(build_dir, DOCUMENT, [[quantised(array, axis, scales, zeros, 4)]])
    (result,) = kz_driver.frame_results(output)
    (tensor,) = result
    assert tensor["type"] == "KZ_FLT"
    assert tensor["id"] == 4
    assert tensor["quantization"]["axis"] == axis
    np.testing.assert_array_equal(kz_driver.array_of(tensor), reference(array, axis, scales, zeros))


@pytest.mark.parametrize("scale_type", SCALE_TYPES, ids=[np.dtype(d).name for d in SCALE_TYPES])
@pytest.mark.parametrize("shape", [(2, 1500, 7), (1, 400, 84), (3, 5, 1031)], ids=lambda shape: "x".join(map(str, shape)))
def test_entry_per_element_of_the_last_axis_over_many_rows(build_dir, shape, scale_type):
    # Many rows of a short last axis: the entries cycle far beyond one pass of the kernel's loop.
    rng = np.random.default_rng(shape[-1])
    array = rng.integers(0, 255, size=shape, dtype=np.uint8, endpoint=True)
    scales = rng.uniform(1e-4, 2.0, size=shape[-1]).astype(scale_type)
    zeros = rng.integers(-200, 200, size=shape[-1])
    output = kz_driver.run(build_dir, DOCUMENT, [[quantised(array, 2, scales, zeros)]])
    (result,) = kz_driver.frame_results(output)
    np.testing.assert_array_equal(kz_driver.array_of(result[0]), reference(array, 2, scales, zeros))


def test_float_scales_at_the_ends_of_the_float_range(build_dir):
    # Products that overflow to infinity, round into the subnormal range or to zero, per entry of the last axis.
    big = np.float32(3.0e38)
    array = np.array([[big, -big, 1.0, 3.0, 0.0], [np.inf, 7.0, -5.0, 1.0e-30, 123.0]], dtype=np.float32)
    scales = np.array([2.0, 1.5, 1.0e-40, 3.0e-45, 1.0e-38], dtype=np.float32)
    zeros = [0, 1, 0, -1, 2]
    output = kz_driver.run(build_dir, DOCUMENT, [[quantised(array, 1, scales, zeros)]])
    (result,) = kz_driver.frame_results(output)
    with np.errstate(over="ignore", under="ignore"):
        expected = reference(array, 1, scales, zeros)
    assert np.isinf(expected).sum() == 3
    assert np.count_nonzero((expected != 0) & (np.abs(expected) < np.finfo(np.float32).tiny)) >= 2
    np.testing.assert_array_equal(kz_driver.array_of(result[0]), expected)


def test_several_outputs_in_order_and_short_quantisation_refused(build_dir):
    first = np.arange(6, dtype=np.uint8).reshape(2, 3)
    second = np.arange(-3, 3, dtype=np.int16)
    output = kz_driver.run(build_dir, DOCUMENT, [[quantised(first, 1, [1, 2, 3], [0, 1, 2], 1),
                                                  quantised(second, -1, [0.5], [-1], 2)]])
    (result,) = kz_driver.frame_results(output)
    assert [t["id"] for t in result] == [1, 2]
    np.testing.assert_array_equal(kz_driver.array_of(result[0]), reference(first, 1, [1, 2, 3], [0, 1, 2]))
    np.testing.assert_array_equal(kz_driver.array_of(result[1]), reference(second, -1, [0.5], [-1]))

    short = kz_driver.run(build_dir, DOCUMENT, [[quantised(first, 1, [1, 2], [0, 0])]])
    assert "quantization has 2 scale/zero-point entries" in short["frames"][0]["error"]["message"]
    assert kz_driver.run(build_dir, DOCUMENT, [[]])["frames"][0]["result"] is None


@pytest.mark.parametrize("scale, text", [(float("nan"), "nan"), (float("inf"), "inf"), (0.0, "0"), (-0.25, "-0.25")],
                         ids=["nan", "infinity", "zero", "negative"])
def test_a_scale_that_is_not_finite_and_positive_is_an_error_naming_the_tensor(build_dir, scale, text):
    array = np.array([[0, 128, 255]], dtype=np.uint8)
    output = kz_driver.run(build_dir, DOCUMENT, [[quantised(array, -1, [scale], [128], 4)]])
    frame = output["frames"][0]
    assert frame.get("result") is None
    assert (f"tensor '' (id 4) has quantization scale {text} in entry 0; a scale must be a finite positive number"
            in frame["error"]["message"])
