"""YOLOv8 instance segmentation on whole random frames equals a numpy
reference: the detections (numpy decoding, OpenCV suppression) and every
pixel of every decoded mask, except where the reference value lies within
1e-5 of the 0.5 threshold."""

import numpy as np
import pytest

import kz_driver
import segmentation_reference as seg

CLOSE_TO_HALF = 1e-5


def run_frame(build_dir, document, tensors):
    (result,) = kz_driver.frame_results(kz_driver.run(build_dir, document, [tensors]))
    return result


def assert_frame_matches(result, model, threshold, iou, regular):
    want = seg.detections(model, threshold, iou, regular)
    assert len(want) >= 5, "the case must keep several detections"
    assert [d["category_id"] for d in result] == [c for _, _, c, _, _ in want]
    np.testing.assert_allclose([d["score"] for d in result], [s for _, _, _, s, _ in want], rtol=1e-5)
    width, height = model["width"], model["height"]
    want_boxes = np.array([b for *_, b in want])[:, [1, 0, 3, 2]]
    want_boxes = np.clip(want_boxes, 0, [width, height, width, height])
    np.testing.assert_allclose([d["bbox"] for d in result], want_boxes, atol=1e-3)

    proto = seg.prototypes(model)
    compared = 0
    for detection, (head, anchor, _, _, _) in zip(result, want):
        # The reported box is the decoded float32 box (clamped, which leaves
        # the mask unchanged); the mask is rebuilt from it.
        x_min, y_min, values = seg.mask(proto, seg.coefficient_row(model, head, anchor), detection["bbox"],
                                        width, height)
        got = detection["mask"]
        assert (got["x_min"], got["y_min"]) == (x_min, y_min)
        assert (got["height"], got["width"]) == values.shape
        decoded = seg.mask_decode(got)
        certain = np.abs(values - 0.5) >= CLOSE_TO_HALF
        np.testing.assert_array_equal(decoded[certain], (values[certain] > 0.5).astype(np.uint8))
        compared += int(certain.sum())
    assert compared > 1000


@pytest.mark.parametrize(
    "width,height,regular,quant,order,named",
    [
        (640, 640, True, None, None, False),
        (640, 384, False, None, [9, 5, 1, 7, 3, 0, 8, 2, 6, 4], False),
        (640, 640, False, (0.02, 128), [4, 9, 0, 6, 2, 8, 1, 3, 7, 5], False),
        (640, 384, True, (0.03, 120), [8, 7, 6, 5, 4, 3, 2, 1, 0, 9], True),
    ],
)
def test_whole_frames_equal_numpy(build_dir, width, height, regular, quant, order, named):
    rng = np.random.default_rng(width + height + 2 * regular + (quant is not None))
    threshold, iou = 0.25, 0.5
    model = seg.random_model(rng, width, height, classes=3, quant=quant)
    post = {"OutputNMSThreshold": iou, "UseRegularNMS": regular}
    if named:
        post["PostProcessorInputs"] = list(range(100, 110))
    result = run_frame(build_dir, seg.document(width, height, 3, threshold, **post), seg.frame(model, order))
    assert_frame_matches(result, model, threshold, iou, regular)


def test_quantised_coefficients_and_prototypes_equal_their_float_copies(build_dir):
    rng = np.random.default_rng(5)
    quantised = seg.random_model(rng, 640, 640, classes=3, quant=(0.02, 128))
    floats = dict(quantised, quant=None,
                  heads=[(b, c, seg.coefficient_row(quantised, h, slice(None))[None])
                         for h, (b, c, _) in enumerate(quantised["heads"])],
                  proto=seg.prototypes(quantised)[None])
    document = seg.document(640, 640, 3)
    from_bytes = run_frame(build_dir, document, seg.frame(quantised))
    assert len(from_bytes) >= 5
    assert from_bytes == run_frame(build_dir, document, seg.frame(floats))


def test_no_candidate_gives_an_empty_list(build_dir):
    model = seg.random_model(np.random.default_rng(1), 640, 640, classes=3, class_mean=-30.0)
    assert run_frame(build_dir, seg.document(640, 640, 3), seg.frame(model)) == []


def test_errors_reach_the_caller(build_dir):
    model = seg.random_model(np.random.default_rng(2), 640, 640, classes=3)
    output = kz_driver.run(build_dir, seg.document(640, 640, 3), [seg.frame(model)[:9]])
    (frame,) = output["frames"]
    assert frame["error"]["id"] == 16
    assert "YOLOv8 Segmentation postprocessor expects 10 inputs, but model produces 9" in frame["error"]["message"]
