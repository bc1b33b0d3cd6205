"""Hand landmarks: frame coordinates clamped to the input as numpy clips them,
world coordinates unchanged, presence compared in float32."""

import numpy as np
import pytest

import kz_driver

IDS = [20, 21, 22, 23]  # frame coordinates, presence, handedness, world coordinates


def document(threshold):
    return {"ConfigVersion": 1,
            "PRE_PROCESS": [{"InputType": "Image", "InputH": 192, "InputW": 256, "InputC": 3}],
            "POST_PROCESS": [{"OutputPostprocessType": "HandDetection", "PostProcessorInputs": IDS,
                              "OutputConfThreshold": threshold}]}


def frame(coords, presence, handedness, world):
    return [kz_driver.tensor(world, 23), kz_driver.tensor(handedness, 22), kz_driver.tensor(presence, 21),
            kz_driver.tensor(coords, 20)]


def test_landmarks_match_numpy(build_dir):
    rng = np.random.default_rng(5)
    coords = rng.uniform(-80.0, 330.0, size=(1, 63)).astype(np.float32)
    world = rng.normal(0.0, 0.1, size=(1, 63)).astype(np.float32)
    presence = np.array([[0.875]], dtype=np.float32)
    handedness = np.array([[0.0625]], dtype=np.float32)
    (result,) = kz_driver.frame_results(
        kz_driver.run(build_dir, document(0.5), [frame(coords, presence, handedness, world)]))
    (found,) = result
    assert (found["score"], found["handedness"]) == (0.875, 0.0625)
    points = coords.reshape(21, 3)
    want = np.stack([np.clip(points[:, 0], 0, 256), np.clip(points[:, 1], 0, 192), points[:, 2]], axis=1)
    got = np.array([keypoint["landmark"] for keypoint in found["landmarks"]], dtype=np.float64)
    np.testing.assert_array_equal(got, want.astype(np.float64))
    assert (got[:, 0] == 0).any() and (got[:, 0] == 256).any(), "the case must clamp both ways"
    got_world = np.array([keypoint["world_landmark"] for keypoint in found["landmarks"]], dtype=np.float64)
    np.testing.assert_array_equal(got_world, world.reshape(21, 3).astype(np.float64))
    assert [keypoint["category_id"] for keypoint in found["landmarks"]] == list(range(21))


@pytest.mark.parametrize("presence,threshold,found", [(0.3, 0.3, False), (0.5, 0.5, False), (0.25, 0.25, False),
                                                      (0.30000004, 0.3, True), (0.95, 0.3, True)])
def test_presence_compared_in_float32(build_dir, presence, threshold, found):
    coords = np.zeros((1, 63), dtype=np.float32)
    output = kz_driver.run(build_dir, document(threshold),
                           [frame(coords, np.array([presence], np.float32), np.zeros(1, np.float32), coords)])
    (result,) = kz_driver.frame_results(output)
    assert len(result) == (1 if found else 0)
    assert np.float32(presence) > np.float32(threshold) if found else not np.float32(presence) > np.float32(threshold)
