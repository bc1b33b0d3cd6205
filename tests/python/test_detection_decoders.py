"""SSD-style, anchor-based YOLO, oriented-box and TFLite post-processing equal
numpy and OpenCV references on seeded random outputs, and malformed outputs
of every detection type give an error result instead of a crash."""

import math

import numpy as np
import pytest

import detection_reference as ref
import kz_driver
import yolo_reference as yref


def document(post_type, width, height, num_classes, **post):
    entry = {"OutputPostprocessType": post_type, "OutputNumClasses": num_classes}
    entry.update(post)
    return {"ConfigVersion": 1,
            "PRE_PROCESS": [{"InputType": "Image", "InputH": height, "InputW": width, "InputC": 3}],
            "POST_PROCESS": [entry]}


@pytest.mark.parametrize("seed,num_classes,cols,scales", [
    (1, 90, 91, (1.0, 1.0, 1.0, 1.0)),
    (2, 5, 5, (10.0, 10.0, 5.0, 5.0)),
])
def test_ssd_decoding_equals_numpy(build_dir, seed, num_classes, cols, scales):
    rng = np.random.default_rng(seed)
    rows = 500
    anchors = np.concatenate([rng.uniform(0.1, 0.9, (rows, 2)), rng.uniform(0.05, 0.4, (rows, 2))],
                             axis=1).astype(np.float32)
    box_bytes = rng.integers(0, 256, (rows, 4), dtype=np.uint8)
    class_bytes = rng.integers(0, 150, (rows, cols), dtype=np.uint8)
    class_bytes[rng.random((rows, cols)) < 0.01] = 220
    box_q, class_q = (0.05, 128), (0.08, 140)
    threshold = 0.55
    frame = [kz_driver.tensor(class_bytes[None], 3, "classes", *class_q),
             kz_driver.tensor(anchors.reshape(-1), 1, "anchors"),
             kz_driver.tensor(box_bytes[None], 2, "boxes", *box_q)]
    ys, xs, hs, ws = scales
    doc = document("Detection", 320, 240, num_classes, OutputConfThreshold=threshold,
                   YScale=ys, XScale=xs, HScale=hs, WScale=ws)
    want = ref.ssd_decode(anchors, box_bytes, class_bytes, box_q, class_q, num_classes, threshold, scales)
    assert len(want[0]) < rows
    kz_driver.assert_candidates_equal(kz_driver.decoded(build_dir, doc, frame), want)


ANCHORS = [[[10, 13], [16, 30], [33, 23]], [[30, 61], [62, 45], [59, 119]], [[116, 90], [156, 198], [373, 326]]]


@pytest.mark.parametrize("quantised,side_by_side", [(False, False), (False, True), (True, False)])
def test_anchor_yolo_decoding_equals_numpy(build_dir, quantised, side_by_side):
    rng = np.random.default_rng(21 + 2 * quantised + side_by_side)
    width, height, classes, threshold = 256, 192, 4, 0.4
    strides = [8, 16, 32]
    heads, frame = [], []
    for k, stride in enumerate(strides):
        cells = (width // stride) * (height // stride)
        if quantised:
            raw = rng.integers(0, 256, (3 * cells, 5 + classes), dtype=np.uint8)
            scale, zero = 0.06, 150
            values = (raw.astype(np.float32) - np.float32(zero)) * np.float32(scale)
        else:
            values = rng.normal(-2.5, 2.0, (3 * cells, 5 + classes)).astype(np.float32)
            raw, scale, zero = values, 1.0, 0
        heads.append(values)
        shaped = raw.reshape(1, cells, 3 * (5 + classes)) if side_by_side else raw[None]
        frame.append(kz_driver.tensor(shaped, k, f"head{k}", scale, zero))
    frame = frame[::-1]  # emitted coarse first: decoded finest first
    # Away from the per-row class threshold, where float32 rounding could decide.
    for values in heads:
        t = ref.anchor_yolo_threshold(ref._sigmoid32(values[:, 4]), threshold)
        near = np.abs(values[:, 5:] - t[:, None]) < 1e-4
        assert not near.any() or quantised, "redraw: a class value lies on its threshold"
    doc = document("DetectionYolo", width, height, classes, OutputConfThreshold=threshold,
                   OutputYoloAnchors=ANCHORS, OutputYoloStrides=strides)
    want = ref.anchor_yolo_decode(heads, strides, ANCHORS, width, height, classes, threshold)
    kz_driver.assert_candidates_equal(kz_driver.decoded(build_dir, doc, frame), want)


def obb_heads(rng, width, height, bins, classes):
    heads = []
    for stride in (8, 16, 32):
        cells = (width // stride) * (height // stride)
        if bins == 1:  # plain distances, mostly positive
            box = rng.uniform(-0.5, 4.0, (cells, 4)).astype(np.float32)
        else:
            box = rng.normal(0.5, 2.0, (cells, 4 * bins)).astype(np.float32)
        cls = rng.normal(-6.0, 2.0, (cells, classes)).astype(np.float32)
        angle = rng.normal(0.0, 1.0, cells).astype(np.float32)
        heads.append((box, cls, angle))
    return heads


def near_iou_threshold(boxes, angles, classes, agnostic, iou_threshold):
    for i in range(len(boxes)):
        for j in range(i + 1, len(boxes)):
            ci, cj = (0, 0) if agnostic else (int(classes[i]), int(classes[j]))
            if abs(yref.prob_iou(boxes[i], angles[i], ci, boxes[j], angles[j], cj) - iou_threshold) < 1e-3:
                return True
    return False


@pytest.mark.parametrize("seed,bins,agnostic", [(31, 16, False), (32, 16, True), (33, 1, False)])
def test_oriented_boxes_equal_numpy_with_probabilistic_iou(build_dir, seed, bins, agnostic):
    rng = np.random.default_rng(seed)
    width, height, classes, threshold, iou_threshold, max_det = 320, 256, 3, 0.25, 0.3, 300
    while True:
        heads = obb_heads(rng, width, height, bins, classes)
        boxes, angles, scores = ref.obb_decode(heads, width, height, classes, threshold)
        best = scores.max(axis=1)
        if len(np.unique(best)) == len(best) and not near_iou_threshold(
                boxes, angles, scores.argmax(axis=1), agnostic, iou_threshold):
            break
    want = ref.obb_results(boxes, angles, scores, width, height, threshold, iou_threshold, max_det, agnostic)
    frame = []
    for k, (box, cls, angle) in reversed(list(enumerate(heads))):
        frame.append(kz_driver.tensor(box[None], 3 * k, "box"))
        frame.append(kz_driver.tensor(cls[None], 3 * k + 1, "cls"))
        frame.append(kz_driver.tensor(angle.reshape(1, -1, 1), 3 * k + 2, "angle"))
    doc = document("DetectionYoloV8OBB", width, height, classes, OutputConfThreshold=threshold,
                   OutputNMSThreshold=iou_threshold, MaxDetections=max_det, OutputYoloRegMax=bins,
                   UseRegularNMS=not agnostic)
    (result,) = kz_driver.frame_results(kz_driver.run(build_dir, doc, [frame]))
    assert 0 < len(want) < len(boxes), "the case must suppress some boxes and keep others"
    assert [d["category_id"] for d in result] == [w[0] for w in want]
    np.testing.assert_allclose([d["score"] for d in result], [w[1] for w in want], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose([d["bbox"] for d in result], [w[2] for w in want], rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose([d["angle"] for d in result], [w[3] for w in want], rtol=1e-5, atol=1e-5)


def tflite_case(rng, count, score_threshold, iou_threshold):
    """Random outputs without the inputs where OpenCV differs by design (as for the
    suppression references): scores on the threshold, equal scores, zero-area boxes
    after clamping and IoU values within 1e-4 of the threshold."""
    while True:
        centre = rng.uniform(-0.05, 1.05, (count, 2))
        half = rng.uniform(0.02, 0.2, (count, 2))
        boxes = np.concatenate([centre - half, centre + half], axis=1).astype(np.float32)
        classes = rng.integers(0, 4, count).astype(np.float32)
        scores = rng.uniform(0, 1, count).astype(np.float32)
        clamped = np.stack([np.maximum(boxes[:, 0], 0), np.maximum(boxes[:, 1], 0),
                            np.minimum(boxes[:, 2], 1), np.minimum(boxes[:, 3], 1)], axis=1)
        if np.any((clamped[:, 2] - clamped[:, 0]) * (clamped[:, 3] - clamped[:, 1]) <= 0):
            continue
        if np.any(scores == np.float32(score_threshold)) or len(np.unique(scores)) != count:
            continue
        iou = yref.iou_matrix(clamped)
        np.fill_diagonal(iou, -1.0)
        if np.any(np.abs(iou - iou_threshold) < 1e-4):
            continue
        return boxes, classes, scores


@pytest.mark.parametrize("seed,count,score_threshold,iou_threshold", [(41, 60, 0.3, 0.5), (42, 120, 0.1, 0.3),
                                                                      (43, 80, 0.5, 0.6)])
def test_tflite_suppression_equals_opencv_per_class(build_dir, seed, count, score_threshold, iou_threshold):
    rng = np.random.default_rng(seed)
    width, height = 300, 200
    frames, expected = [], []
    for _ in range(3):
        boxes, classes, scores = tflite_case(rng, count, score_threshold, iou_threshold)
        frames.append([kz_driver.tensor(boxes[None], 0, "boxes"), kz_driver.tensor(classes[None], 1, "classes"),
                       kz_driver.tensor(scores[None], 2, "scores"),
                       kz_driver.tensor(np.array([count], np.float32), 3, "count")])
        expected.append(ref.tflite_results(boxes, classes, scores, width, height, score_threshold, iou_threshold))
    doc = document("TFLiteDetection", width, height, 90, OutputConfThreshold=score_threshold,
                   OutputNMSThreshold=iou_threshold)
    results = kz_driver.frame_results(kz_driver.run(build_dir, doc, frames))
    passing = 0
    for result, want, frame in zip(results, expected, frames):
        assert want
        passing += int((np.frombuffer(frame[2]["data"], np.float32) >= score_threshold).sum())
        assert [(d["category_id"], d["score"]) for d in result] == [(w[0], pytest.approx(w[1], abs=1e-7))
                                                                    for w in want]
        np.testing.assert_allclose([d["bbox"] for d in result], [w[2] for w in want], rtol=1e-6, atol=1e-4)
    assert sum(len(w) for w in expected) < passing, "the cases must suppress some boxes"


def f32(*shape):
    return np.zeros(shape, dtype=np.float32)


def u8(*shape):
    return np.zeros(shape, dtype=np.uint8)


BAD = [
    ("ssd short anchors", document("Detection", 300, 300, 2),
     [kz_driver.tensor(f32(7), 0, "anchors"), kz_driver.tensor(u8(1, 2, 4), 1), kz_driver.tensor(u8(1, 2, 3), 2)],
     "anchors tensor 'anchors' (id 0) holds 7 values"),
    ("hailo without tensors", document("DetectionYoloHailo", 300, 300, 2), [], "no output tensor"),
    ("tflite uint8 boxes", document("TFLiteDetection", 300, 300, 2),
     [kz_driver.tensor(u8(1, 2, 4), 0, "boxes"), kz_driver.tensor(f32(1, 2), 1), kz_driver.tensor(f32(1, 2), 2),
      kz_driver.tensor(np.array([2], np.float32), 3)], "has element type KZ_UINT8, but float32 is needed"),
    ("tflite NaN count", document("TFLiteDetection", 300, 300, 2),
     [kz_driver.tensor(f32(1, 2, 4), 0), kz_driver.tensor(f32(1, 2), 1), kz_driver.tensor(f32(1, 2), 2),
      kz_driver.tensor(np.array([np.nan], np.float32), 3)], "the number of detections"),
    ("tflite empty count", document("TFLiteDetection", 300, 300, 2),
     [kz_driver.tensor(f32(1, 0, 4), 0), kz_driver.tensor(f32(1, 0), 1), kz_driver.tensor(f32(1, 0), 2),
      kz_driver.tensor(f32(0), 3)], "the number of detections"),
    ("yolo constants too short", document("DetectionYolo", 64, 64, 1, PostProcessorInputs=[0, 1, 2, 3]),
     [kz_driver.tensor(f32(1, 12, 6), 0), kz_driver.tensor(np.zeros(3, np.int32), 1, "xy_mul_concat"),
      kz_driver.tensor(f32(12, 2), 2), kz_driver.tensor(f32(12, 2), 3)], "holds 3 values"),
    ("yolo rows off the grid", document("DetectionYolo", 64, 64, 1, OutputYoloStrides=[32],
                                        OutputYoloAnchors=[[[1, 1], [2, 2], [3, 3]]]),
     [kz_driver.tensor(f32(1, 13, 6), 0)], "has 13 rows"),
    ("obb angles of another type", document("DetectionYoloV8OBB", 64, 64, 2, OutputYoloRegMax=1),
     [kz_driver.tensor(f32(1, 64, 4), 0), kz_driver.tensor(f32(1, 64, 2), 1), kz_driver.tensor(u8(1, 64, 1), 2),
      kz_driver.tensor(f32(1, 16, 4), 3), kz_driver.tensor(f32(1, 16, 2), 4), kz_driver.tensor(f32(1, 16, 1), 5),
      kz_driver.tensor(f32(1, 4, 4), 6), kz_driver.tensor(f32(1, 4, 2), 7), kz_driver.tensor(f32(1, 4, 1), 8)],
     "has element type KZ_UINT8"),
    ("obb angle ids of one dimension", document("DetectionYoloV8OBB", 64, 64, 2, OutputYoloRegMax=1,
                                                PostProcessorInputs=[0, 3, 6, 1, 4, 7, 2, 5, 8]),
     [kz_driver.tensor(f32(1, 64, 4), 0), kz_driver.tensor(f32(1, 64, 2), 1), kz_driver.tensor(f32(64), 2),
      kz_driver.tensor(f32(1, 16, 4), 3), kz_driver.tensor(f32(1, 16, 2), 4), kz_driver.tensor(f32(1, 16, 1), 5),
      kz_driver.tensor(f32(1, 4, 4), 6), kz_driver.tensor(f32(1, 4, 2), 7), kz_driver.tensor(f32(1, 4, 1), 8)],
     "but three dimensions are needed"),
    ("yolov10 rows of five", document("DetectionYoloV10", 64, 64, 2), [kz_driver.tensor(f32(1, 3, 5), 0)],
     "input_tensor->shape()[ 2 ] == 6"),
    ("yolov10 rows of int32", document("DetectionYoloV10", 64, 64, 2),
     [kz_driver.tensor(np.array([[[0, 0, 1, 1, 1, 1]]], np.int32), 0)], "input boxes tensor type is unknown: KZ_INT32"),
    ("plates without tensors", document("DetectionYoloV8Plates", 64, 64, 2), [], "holds no heads to decode"),
    ("damo without a grid", document("DetectionDamoYolo", 0, 0, 2, OutputYoloRegMax=1),
     [kz_driver.tensor(f32(1, 64, 4), 0), kz_driver.tensor(f32(1, 64, 2), 1)], "which give no grid"),
]


@pytest.mark.parametrize("name,doc,frame,text", BAD, ids=[c[0] for c in BAD])
def test_malformed_outputs_are_error_results(build_dir, name, doc, frame, text):
    output = kz_driver.run(build_dir, doc, [frame])
    error = output["frames"][0]["error"]
    assert error["kind"] == "KZException", name
    assert text in error["message"]
