"""Plain segmentation narrows integer outputs to the type that numpy's minimum
and maximum call for, keeping every value."""

import numpy as np
import pytest

import kz_driver

DOCUMENT = {"POST_PROCESS": [{"OutputPostprocessType": "Segmentation"}]}


def expected_type(array):
    low, high = int(array.min()), int(array.max())
    if array.dtype == np.uint8:
        return np.uint8
    if low >= 0:
        for candidate in (np.uint8, np.uint16, np.uint32, np.uint64):
            if high <= np.iinfo(candidate).max:
                return candidate
    for candidate in (np.int8, np.int16, np.int32, np.int64):
        if np.iinfo(candidate).min <= low and high <= np.iinfo(candidate).max:
            return candidate
    raise AssertionError("no type holds the range")


CASES = [(dtype, low, high)
         for dtype in (np.int8, np.uint16, np.int16, np.int32, np.int64, np.uint32, np.uint64)
         for low, high in ((0, 20), (-1, 20), (-1, 200), (0, 300), (-40000, 5), (0, 70000), (-3_000_000_000, 1),
                           (0, 5_000_000_000))
         if np.iinfo(dtype).min <= low and high <= np.iinfo(dtype).max]


@pytest.mark.parametrize("dtype,low,high", CASES, ids=[f"{np.dtype(c[0]).name}-{c[1]}..{c[2]}" for c in CASES])
def test_class_maps_are_narrowed(build_dir, dtype, low, high):
    rng = np.random.default_rng(high - low)
    array = rng.integers(low, high, size=(1, 7, 9), dtype=dtype, endpoint=True)
    array.flat[0], array.flat[1] = low, high
    (result,) = kz_driver.frame_results(kz_driver.run(build_dir, DOCUMENT, [[kz_driver.tensor(array, 2, "map")]]))
    (tensor,) = result
    narrowed = kz_driver.array_of(tensor)
    assert narrowed.dtype == np.dtype(expected_type(array))
    np.testing.assert_array_equal(narrowed.astype(np.int64) if low < 0 else narrowed.astype(np.uint64),
                                  array.astype(np.int64) if low < 0 else array.astype(np.uint64))
    assert (tensor["id"], tensor["name"], tensor["shape"]) == (2, "map", [1, 7, 9])


def test_floating_point_outputs_keep_their_type(build_dir):
    values = np.array([1e300, -2.5], dtype=np.float64)
    small = np.array([0.25, 3.0], dtype=np.float32)
    (result,) = kz_driver.frame_results(kz_driver.run(
        build_dir, DOCUMENT, [[kz_driver.tensor(values), kz_driver.tensor(small, 1)]]))
    np.testing.assert_array_equal(kz_driver.array_of(result[0]), values)
    np.testing.assert_array_equal(kz_driver.array_of(result[1]), small)
