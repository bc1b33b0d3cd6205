"""Malformed model outputs give an error result from the post-processor, never
a crash: run through the driver (also under the sanitizer builds)."""

import numpy as np
import pytest

import kz_driver


def document(width=640, height=640, **post):
    entry = {"OutputPostprocessType": "DetectionYoloV8", "OutputNumClasses": 2}
    entry.update(post)
    return {"ConfigVersion": 1,
            "PRE_PROCESS": [{"InputType": "Image", "InputH": height, "InputW": width, "InputC": 3}],
            "POST_PROCESS": [entry]}


def f32(*shape):
    return np.zeros(shape, dtype=np.float32)


CASES = [
    ("no output tensor", document(), [], "holds no heads to decode"),
    ("one tensor of one dimension", document(), [kz_driver.tensor(f32(60), 7, "flat")],
     "output tensor 'flat' (id 7) has shape"),
    ("box tensor under four channels", document(PostProcessorInputs=[0, 1]),
     [kz_driver.tensor(f32(1, 6400, 3), 0), kz_driver.tensor(f32(1, 6400, 2), 1)],
     "bounding box tensor #0 has 3 channels"),
    ("class tensor of another type", document(),
     [kz_driver.tensor(f32(1, 6400, 64), 0), kz_driver.tensor(np.zeros((1, 6400, 2), np.uint8), 1)],
     "probability tensor #0 has element type KZ_UINT8"),
    ("model input without a grid", document(0, 0),
     [kz_driver.tensor(f32(1, 6400, 64), 0), kz_driver.tensor(f32(1, 6400, 2), 1)],
     "which give no grid"),
    ("ids naming no tensor", document(PostProcessorInputs=[0, 5]),
     [kz_driver.tensor(f32(1, 6400, 64), 0), kz_driver.tensor(f32(1, 6400, 2), 1)],
     "missing probability tensor #0"),
]


@pytest.mark.parametrize("name,doc,frame,text", CASES, ids=[c[0] for c in CASES])
def test_malformed_output_is_an_error_result(build_dir, name, doc, frame, text):
    output = kz_driver.run(build_dir, doc, [frame])
    error = output["frames"][0]["error"]
    assert error["kind"] == "KZException", name
    assert text in error["message"]
