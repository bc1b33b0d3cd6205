#!/usr/bin/env python3
"""Speed of "DetectionYoloV8" forward on a 1x84x8400 float32 output against
numpy decoding plus cv2.dnn.NMSBoxes on the same tensor, in the same run.

80 classes, about 2% of the anchors above the confidence threshold, boxes in
clusters, fast (class-agnostic) suppression, one thread on both sides. The run
first checks that both keep the same detections, then times both sides in
alternating rounds, so that a change in the machine's load falls on both, and
compares the medians. Goal: the post-processor at least twice as fast.

Usage: /usr/bin/python3 bench/yolov8_postprocess_vs_opencv.py [BUILD_DIR] [REPEATS]
(BUILD_DIR defaults to $KZ_BUILD_DIR, else build; REPEATS to 300 runs a side.)
Exit status: 0 goal met, 1 detections differ, 3 goal missed.
"""

import os
import pathlib
import statistics
import sys
import time

import cv2
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import kz_driver  # noqa: E402

CLASSES, ANCHORS = 80, 8400
CONF, IOU, MAX_DET = 0.3, 0.5, 300
GOAL = 2.0
ROUNDS = 10


def make_output(rng):
    out = np.zeros((1, 4 + CLASSES, ANCHORS), dtype=np.float32)
    centres = rng.uniform(80, 560, (12, 2))
    pick = centres[rng.integers(0, 12, ANCHORS)] + rng.normal(0, 15, (ANCHORS, 2))
    out[0, 0], out[0, 1] = pick[:, 0], pick[:, 1]
    out[0, 2] = rng.uniform(20, 120, ANCHORS)
    out[0, 3] = rng.uniform(20, 120, ANCHORS)
    out[0, 4:] = rng.uniform(0, 0.25, (CLASSES, ANCHORS))
    hits = np.nonzero(rng.random(ANCHORS) < 0.02)[0]
    out[0, 4 + rng.integers(0, CLASSES, len(hits)), hits] = rng.uniform(0.35, 1.0, len(hits))
    return out


def numpy_opencv(out):
    """Decode with numpy, suppress with OpenCV: (class ids, scores, x1 y1 x2 y2 boxes)."""
    data = out[0]
    scores = data[4:]
    best = scores.max(axis=0)
    keep = np.nonzero(best >= CONF)[0]
    cls = scores[:, keep].argmax(axis=0)
    cx, cy, w, h = data[0, keep], data[1, keep], data[2, keep], data[3, keep]
    xywh = np.stack([cx - w / 2, cy - h / 2, w, h], axis=1).astype(np.float64)
    kept = np.asarray(cv2.dnn.NMSBoxes(xywh, best[keep].astype(np.float64), CONF, IOU)).reshape(-1)[:MAX_DET]
    boxes = xywh[kept]
    boxes[:, 2:] += boxes[:, :2]
    return cls[kept], best[keep][kept], boxes


def main():
    numbers = [arg for arg in sys.argv[1:] if arg.isdigit()]
    paths = [arg for arg in sys.argv[1:] if not arg.isdigit()]
    repeats = int(numbers[0]) if numbers else 300
    build_dir = pathlib.Path(paths[0] if paths else os.environ.get("KZ_BUILD_DIR", ROOT / "build"))
    cv2.setNumThreads(1)
    out = make_output(np.random.default_rng(2024))
    document = {
        "ConfigVersion": 2,
        "PRE_PROCESS": [{"InputType": "Image", "InputH": 640, "InputW": 640, "InputC": 3}],
        "POST_PROCESS": [{"OutputPostprocessType": "DetectionYoloV8", "OutputNumClasses": CLASSES,
                          "OutputConfThreshold": CONF, "OutputNMSThreshold": IOU, "MaxDetections": MAX_DET,
                          "UseRegularNMS": False}],
    }
    per_round = max(1, repeats // ROUNDS)
    ours_seconds, python_seconds = [], []
    for round_index in range(ROUNDS):
        output = kz_driver.run(build_dir, document, [[kz_driver.tensor(out)]], repeat=per_round)
        (frame,) = output["frames"]
        if "error" in frame:
            print("post-processor failed:", frame["error"]["message"])
            return 1
        ours_seconds += frame["seconds"]
        if round_index == 0:
            ours = frame["result"]
            cls, scores, boxes = numpy_opencv(out)
            same = (len(ours) == len(cls)
                    and [d["category_id"] for d in ours] == cls.tolist()
                    and np.allclose([d["score"] for d in ours], scores, rtol=0, atol=0)
                    and np.allclose([d["bbox"] for d in ours], np.clip(boxes, 0, 640), atol=1e-3))
            print(f"detections: {len(ours)} kept by the post-processor, {len(cls)} by numpy + OpenCV; "
                  f"candidates above threshold: {int((out[0, 4:].max(axis=0) >= CONF).sum())} of {ANCHORS}")
            if not same:
                print("MISMATCH: the two sides keep different detections")
                return 1
        for _ in range(per_round):
            start = time.perf_counter()
            numpy_opencv(out)
            python_seconds.append(time.perf_counter() - start)

    runs = len(ours_seconds)
    ours_ms = statistics.median(ours_seconds) * 1e3
    theirs_ms = statistics.median(python_seconds) * 1e3
    ratio = theirs_ms / ours_ms
    print(f"DetectionYoloV8 forward: median {ours_ms:.3f} ms over {runs} runs in {ROUNDS} rounds")
    print(f"numpy decode + cv2.dnn.NMSBoxes: median {theirs_ms:.3f} ms over {runs} runs in {ROUNDS} rounds")
    print(f"speed-up {ratio:.2f}x (goal >= {GOAL:.1f}x): {'met' if ratio >= GOAL else 'MISSED'}")
    return 0 if ratio >= GOAL else 3


if __name__ == "__main__":
    sys.exit(main())
