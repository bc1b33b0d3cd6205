"""Faces equal a numpy decode of random outputs: anchors, ranking, boxes,
landmarks and the suppression of overlapping faces."""

import numpy as np
import pytest

import kz_driver


def document(width, height, **post):
    entry = {"OutputPostprocessType": "FaceDetection"}
    entry.update(post)
    return {"ConfigVersion": 1,
            "PRE_PROCESS": [{"InputType": "Image", "InputH": height, "InputW": width, "InputC": 3}],
            "POST_PROCESS": [entry]}


def anchors(width, height):
    points = []
    for stride, per_cell in ((8, 2), (16, 6)):
        for row in range(-(-height // stride)):
            for column in range(-(-width // stride)):
                points += [((column + 0.5) * stride, (row + 0.5) * stride)] * per_cell
    return np.array(points, dtype=np.float32)


def overlap_1d(centre1, size1, centre2, size2):
    t = np.float32((np.float64(size1) + np.float64(size2)) / 2 - np.float64(np.abs(np.float32(centre1 - centre2))))
    return np.float32(0) if t < 0 else min(t, min(size1, size2))


def iou(a, b):
    """a, b: float32 (centre x, centre y, width, height)."""
    inter = np.float32(overlap_1d(a[0], a[2], b[0], b[2]) * overlap_1d(a[1], a[3], b[1], b[3]))
    union = np.float32(np.float32(a[2] * a[3]) + np.float32(b[2] * b[3])) - inter
    return float(inter) / float(union)


def meets(low, high, limit):
    """Whether the span [low, high] shares a stretch with [0, limit] (one of no
    length: lies within it)."""
    start, end = max(float(low), 0.0), min(float(high), float(limit))
    return start < end if low < high else start <= end


def in_picture(box, width, height):
    """Whether a face (centre x, centre y, width, height) is in the picture:
    one wholly outside it is no face in it."""
    half_w, half_h = box[2] / np.float32(2), box[3] / np.float32(2)
    return (meets(box[0] - half_w, box[0] + half_w, width)
            and meets(box[1] - half_h, box[1] + half_h, height))


def decode(scores, rows, points, threshold, nms_threshold, width, height):
    """The reference faces, plus every IoU that the suppression compared."""
    kept = []
    compared = []
    for a in np.argsort(-scores, kind="stable"):
        if not float(scores[a]) > threshold:
            break
        box = np.array([points[a, 0] + rows[a, 0], points[a, 1] + rows[a, 1], rows[a, 2], rows[a, 3]],
                       dtype=np.float32)
        if not in_picture(box, width, height):
            continue
        landmarks = points[a] + rows[a, 4:16].reshape(6, 2)
        face = {"box": box, "score": float(scores[a]), "landmarks": landmarks}
        if nms_threshold <= 0:
            kept.append(face)
            continue
        for index, other in enumerate(kept):
            value = iou(other["box"], box)
            compared.append(value)
            if value > nms_threshold:
                if face["score"] > other["score"]:
                    kept[index] = face
                break
        else:
            kept.append(face)
    return kept, compared


def as_result(face):
    cx, cy, w, h = face["box"]
    half_w, half_h = np.float32(w / np.float32(2)), np.float32(h / np.float32(2))
    return {"bbox": [int(np.float32(cx - half_w)), int(np.float32(cy - half_h)),
                     int(np.float32(cx + half_w)), int(np.float32(cy + half_h))],
            "category_id": 0, "label": "face",
            "landmarks": [{"landmark": [float(x), float(y)]} for x, y in face["landmarks"]],
            "score": face["score"]}


CASES = [
    # width, height, threshold, nms threshold, uint8 scores, ids
    (128, 128, 0.9, 0.3, False, None),
    (128, 128, 0.75, 0.0, False, None),
    (100, 60, 0.5, 0.5, True, None),
    (100, 60, 0.8, 0.25, False, [4, 9]),
]


@pytest.mark.parametrize("width,height,threshold,nms_threshold,quantised,ids", CASES)
def test_faces_match_numpy(build_dir, width, height, threshold, nms_threshold, quantised, ids):
    rng = np.random.default_rng(width * 1000 + int(threshold * 100))
    points = anchors(width, height)
    count = len(points)
    rows = np.empty((1, count, 16), dtype=np.float32)
    rows[0, :, 0:2] = rng.normal(0.0, 4.0, size=(count, 2))
    rows[0, :, 2:4] = rng.uniform(6.0, 40.0, size=(count, 2))
    rows[0, :, 4:16] = rng.normal(0.0, 12.0, size=(count, 12))
    if quantised:
        codes = rng.integers(0, 256, size=(1, count, 1), dtype=np.uint8)
        scores = ((codes.astype(np.float32) - np.float32(3)) * (1 / 256)).astype(np.float32).ravel()
        score_tensor = kz_driver.tensor(codes, 9, scale=1 / 256, zero=3)
    else:
        scores = rng.uniform(0.0, 1.0, size=count).astype(np.float32)
        score_tensor = kz_driver.tensor(scores.reshape(1, count, 1), 9)
    frame = [score_tensor, kz_driver.tensor(rows, 4)]
    post = {"OutputConfThreshold": threshold, "OutputNMSThreshold": nms_threshold}
    if ids is not None:
        post["PostProcessorInputs"] = ids
        frame[0]["shape"] = [1, count]  # the ids alone tell the outputs apart

    (result,) = kz_driver.frame_results(kz_driver.run(build_dir, document(width, height, **post), [frame]))
    kept, compared = decode(scores, rows[0], points, threshold, nms_threshold, width, height)
    assert len(kept) > 3, "the case must keep several faces"
    if nms_threshold > 0:
        assert any(value > nms_threshold for value in compared), "the case must suppress some faces"
        assert all(abs(value - nms_threshold) > 1e-6 for value in compared), "IoUs too close to the threshold"
    assert result == [as_result(face) for face in kept]
