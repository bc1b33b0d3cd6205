#!/usr/bin/env python3
"""Speed of "SegmentationYoloV8" forward on one 640x640 frame with 20
detections against the numpy reference (numpy decoding, cv2.dnn.NMSBoxes,
numpy masks and run-length encoding) on the same outputs, in the same run.

Three heads, three classes, float32 outputs, regular suppression cut to 20
detections. The run first checks that both sides keep the same detections.
No goal is set: the figures are printed.

Usage: KZ_BUILD_DIR=build /usr/bin/python3 bench/segmentation_yolov8_vs_numpy.py [repeats]
Exit status: 0, or 1 when the two sides keep different detections.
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
import segmentation_reference as seg  # noqa: E402

DETECTIONS = 20
THRESHOLD, IOU = 0.25, 0.5


def rle(mask):
    """Run values then run lengths of a 0/1 mask, little-endian uint32 bytes."""
    flat = mask.reshape(-1)
    starts = np.concatenate(([0], np.nonzero(flat[1:] != flat[:-1])[0] + 1))
    lengths = np.diff(np.concatenate((starts, [flat.size])))
    return np.concatenate((flat[starts], lengths)).astype("<u4").tobytes()


def numpy_reference(model):
    """Detections with their masks' run-length bytes."""
    proto = seg.prototypes(model)
    results = []
    for head, anchor, class_id, score, box in seg.detections(model, THRESHOLD, IOU, True, DETECTIONS):
        bbox = np.clip(box[[1, 0, 3, 2]], 0, 640).astype(np.float32)
        _, _, values = seg.mask(proto, seg.coefficient_row(model, head, anchor), bbox, 640, 640)
        results.append((class_id, score, bbox, rle((values > 0.5).astype(np.uint8))))
    return results


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    build_dir = pathlib.Path(os.environ.get("KZ_BUILD_DIR", ROOT / "build"))
    cv2.setNumThreads(1)
    model = seg.random_model(np.random.default_rng(2026), 640, 640, classes=3)
    document = seg.document(640, 640, 3, THRESHOLD, OutputNMSThreshold=IOU, MaxDetections=DETECTIONS)
    output = kz_driver.run(build_dir, document, [seg.frame(model)], repeat=repeats)
    (frame,) = output["frames"]
    if "error" in frame:
        print("post-processor failed:", frame["error"]["message"])
        return 1
    ours = frame["result"]
    theirs = numpy_reference(model)
    same = len(ours) == len(theirs) == DETECTIONS and all(
        d["category_id"] == c and abs(d["score"] - s) < 1e-5 for d, (c, s, _, _) in zip(ours, theirs))
    print(f"detections: {len(ours)} kept by the post-processor, {len(theirs)} by the numpy reference")
    if not same:
        print("MISMATCH: the two sides keep different detections")
        return 1

    numpy_seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        numpy_reference(model)
        numpy_seconds.append(time.perf_counter() - start)
    ours_ms = statistics.median(frame["seconds"]) * 1e3
    theirs_ms = statistics.median(numpy_seconds) * 1e3
    print(f"SegmentationYoloV8 forward: median {ours_ms:.3f} ms over {repeats} runs")
    print(f"numpy reference (decode, cv2.dnn.NMSBoxes, masks, RLE): median {theirs_ms:.3f} ms over {repeats} runs")
    print(f"ratio {theirs_ms / ours_ms:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
