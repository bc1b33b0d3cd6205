"""Suppression equals OpenCV's cv2.dnn.NMSBoxes on seeded random cases, and
rotated suppression equals a greedy numpy suppression over a probabilistic IoU."""

import math

import numpy as np
import pytest

import kz_driver
import yolo_reference as ref


def nms_document(num_classes, score_threshold, iou_threshold, max_detections, regular,
                 max_per_class=100, classes_per_detection=1):
    return {
        "POST_PROCESS": [{
            "OutputNumClasses": num_classes,
            "OutputConfThreshold": score_threshold,
            "OutputNMSThreshold": iou_threshold,
            "MaxDetections": max_detections,
            "MaxDetectionsPerClass": max_per_class,
            "MaxClassesPerDetection": classes_per_detection,
            "UseRegularNMS": regular,
        }]
    }


def clustered_boxes(rng, count, clusters=6, size=640.0):
    """Axis-aligned boxes (ymin, xmin, ymax, xmax) around a few centres, all of positive area."""
    centres = rng.uniform(60, size - 60, (clusters, 2))
    pick = centres[rng.integers(0, clusters, count)] + rng.normal(0, 12, (count, 2))
    half = rng.uniform(8, 50, (count, 2))
    boxes = np.concatenate([pick - half, pick + half], axis=1)[:, [0, 1, 2, 3]]
    return boxes.astype(np.float32)


def kept_of(result):
    return [(i, c, s) for i, c, s in zip(result["indices"], result["class_ids"], result["scores"])]


def draw_case(rng, count, num_classes, score_threshold, iou_threshold):
    """A random case without the inputs where OpenCV differs by design: scores
    equal to the threshold (OpenCV keeps only scores above it), zero-area
    boxes, IoU values within 1e-4 of the threshold (float against double), and
    equal scores (whose order neither side promises to keep alike)."""
    while True:
        boxes = clustered_boxes(rng, count)
        scores = rng.uniform(0, 1, (count, num_classes)).astype(np.float32)
        iou = ref.iou_matrix(boxes)
        np.fill_diagonal(iou, -1.0)
        if np.any(np.abs(iou - iou_threshold) < 1e-4):
            continue
        if np.any(scores == np.float32(score_threshold)):
            continue
        if len(np.unique(scores)) != scores.size:
            continue
        if np.any((boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1]) <= 0):
            continue
        return boxes, scores


CASES = [
    # (seed, boxes, classes, score threshold, IoU threshold, max detections, max per class)
    (1, 40, 1, 0.3, 0.5, 100, 100),
    (2, 120, 3, 0.5, 0.45, 100, 100),
    (3, 200, 5, 0.2, 0.7, 30, 4),
    (4, 150, 10, 0.6, 0.3, 10, 2),
    (5, 80, 2, 0.05, 0.6, 5, 100),
    (6, 120, 70, 0.8, 0.5, 40, 3),  # class rows longer than the suppression reads at once
]


@pytest.mark.parametrize("seed,count,classes,score_thr,iou_thr,max_det,max_per_class", CASES)
def test_fast_core_equals_opencv_on_best_scores(build_dir, seed, count, classes, score_thr, iou_thr, max_det,
                                                max_per_class):
    rng = np.random.default_rng(seed)
    frames, expected = [], []
    for _ in range(4):
        boxes, scores = draw_case(rng, count, classes, score_thr, iou_thr)
        frames.append([kz_driver.tensor(boxes, name="boxes"), kz_driver.tensor(scores, name="scores")])
        expected.append(ref.opencv_fast(boxes, scores, score_thr, iou_thr, max_det))
    document = nms_document(classes, score_thr, iou_thr, max_det, regular=False)
    results = kz_driver.frame_results(kz_driver.run(build_dir, document, frames, operation="nms"))
    for result, want in zip(results, expected):
        assert want, "a case must keep something to compare"
        assert kept_of(result) == want
    candidates = sum(int((np.frombuffer(f[1]["data"], np.float32).reshape(count, classes).max(axis=1)
                          >= score_thr).sum()) for f in frames)
    assert sum(len(want) for want in expected) < candidates, "the cases must suppress some boxes"


@pytest.mark.parametrize("seed,count,classes,score_thr,iou_thr,max_det,max_per_class", CASES)
def test_regular_core_equals_opencv_per_class_merged(build_dir, seed, count, classes, score_thr, iou_thr, max_det,
                                                     max_per_class):
    rng = np.random.default_rng(100 + seed)
    frames, expected = [], []
    for _ in range(4):
        boxes, scores = draw_case(rng, count, classes, score_thr, iou_thr)
        frames.append([kz_driver.tensor(boxes, name="boxes"), kz_driver.tensor(scores, name="scores")])
        expected.append(ref.opencv_regular(boxes, scores, score_thr, iou_thr, max_det, max_per_class))
    document = nms_document(classes, score_thr, iou_thr, max_det, regular=True, max_per_class=max_per_class)
    results = kz_driver.frame_results(kz_driver.run(build_dir, document, frames, operation="nms"))
    for result, want in zip(results, expected):
        assert want
        assert kept_of(result) == want
    # The boxes reported are the candidates' own boxes.
    boxes0 = np.frombuffer(frames[0][0]["data"], dtype=np.float32).reshape(-1, 4)
    assert np.array_equal(np.array(results[0]["boxes"], dtype=np.float32), boxes0[results[0]["indices"]])


@pytest.mark.parametrize("seed,agnostic", [(7, False), (8, True), (9, False), (10, True)])
def test_rotated_fast_core_equals_numpy_probabilistic_iou(build_dir, seed, agnostic):
    rng = np.random.default_rng(seed)
    count, classes, score_thr, iou_thr, max_det = 90, 3, 0.3, 0.4, 50
    while True:
        centres = rng.uniform(100, 540, (5, 2))
        pick = centres[rng.integers(0, 5, count)] + rng.normal(0, 10, (count, 2))
        sizes = rng.uniform(10, 60, (count, 2))
        boxes = np.concatenate([pick, sizes], axis=1).astype(np.float32)  # centre y, centre x, height, width
        angles = rng.uniform(0, math.pi, count).astype(np.float32)
        scores = rng.uniform(0, 1, (count, classes)).astype(np.float32)
        if len(np.unique(scores)) != scores.size:
            continue
        b64 = boxes.astype(np.float64)
        near = any(
            abs(ref.prob_iou(b64[i], float(angles[i]), 0, b64[j], float(angles[j]), 0) - iou_thr) < 1e-3
            for i in range(count) for j in range(i + 1, count))
        if not near:
            break
    expected = ref.greedy_rotated(boxes.astype(np.float64), angles.astype(np.float64), scores, score_thr, iou_thr,
                              max_det, agnostic)
    name = "angle_agnostic" if agnostic else "angle"
    frame = [kz_driver.tensor(boxes, name="boxes"), kz_driver.tensor(scores, name="scores"),
             kz_driver.tensor(angles, name=name)]
    document = nms_document(classes, score_thr, iou_thr, max_det, regular=False)
    (result,) = kz_driver.frame_results(kz_driver.run(build_dir, document, [frame], operation="nms"))
    passing = int((scores.max(axis=1) >= score_thr).sum())
    assert 0 < len(expected) < passing, "the case must suppress some boxes and keep others"
    assert kept_of(result) == expected


def test_short_angle_tensor_is_an_error_not_an_overread(build_dir):
    boxes = np.array([[10, 10, 20, 20], [12, 12, 20, 20], [100, 100, 20, 20]], dtype=np.float32)
    scores = np.array([[0.9], [0.8], [0.7]], dtype=np.float32)
    angles = np.zeros(2, dtype=np.float32)
    document = nms_document(1, 0.3, 0.5, 10, regular=False)
    output = kz_driver.run(build_dir, document, [[kz_driver.tensor(boxes, name="boxes"),
                                                  kz_driver.tensor(scores, name="scores"),
                                                  kz_driver.tensor(angles, name="angle")]], operation="nms")
    error = output["frames"][0]["error"]
    assert error["kind"] == "KZException"
    assert error["id"] == 16
    assert "the angle tensor 'angle' holds 2 angles, fewer than the 3 candidate boxes" in error["message"]
