"""Independent numpy and OpenCV references for the SSD-style, anchor-based
YOLO, oriented-box and TFLite detection post-processors, written from their
documented rules."""

import math

import cv2
import numpy as np

import yolo_reference as yref


def _sigmoid32(x):
    x = np.asarray(x, dtype=np.float32)
    return (np.float32(1.0) / (np.float32(1.0) + np.exp(-x))).astype(np.float32)


def ssd_byte_threshold(threshold, scale, zero):
    """The class-byte threshold: bytes strictly above it pass."""
    logit = np.float32(-math.log(1.0 / threshold - 1.0)) if 0.0 < threshold < 1.0 else np.finfo(np.float32).max
    q = np.float32(logit / np.float32(scale) + np.float32(zero))
    return 255 if q > 255 else (0 if q < 0 else int(q))


def ssd_decode(anchors, box_bytes, class_bytes, box_q, class_q, num_classes, threshold,
               scales=(1.0, 1.0, 1.0, 1.0)):
    """SSD-style decoding. anchors [N, 4] (centre y, centre x, height, width); box_bytes [N, 4]
    (ty, tx, th, tw); class_bytes [N, cols]; scales (y, x, h, w). Returns (boxes [K, 4] as
    ymin, xmin, ymax, xmax, normalised; score rows [K, cols])."""
    cols = class_bytes.shape[1]
    offset = cols - num_classes
    q = ssd_byte_threshold(threshold, class_q[0], class_q[1])
    candidates = np.nonzero((class_bytes[:, offset:].astype(np.int32) > q).any(axis=1))[0]
    e = ((box_bytes[candidates].astype(np.float32) - np.float32(box_q[1])) * np.float32(box_q[0])).astype(np.float64)
    a = anchors[candidates].astype(np.float64)
    ys, xs, hs, ws = scales
    yc = e[:, 0] / ys * a[:, 2] + a[:, 0]
    xc = e[:, 1] / xs * a[:, 3] + a[:, 1]
    half_h = np.exp(e[:, 2] / hs) * 0.5 * a[:, 2]
    half_w = np.exp(e[:, 3] / ws) * 0.5 * a[:, 3]
    boxes = np.stack([yc - half_h, xc - half_w, yc + half_h, xc + half_w], axis=1)
    logits = np.float32(class_q[0]) * (class_bytes[candidates].astype(np.float32) - np.float32(class_q[1]))
    return boxes, _sigmoid32(logits).astype(np.float64)


def anchor_yolo_threshold(objectness, threshold):
    """The class-logit threshold of a row from its objectness (float32), as the decoder computes it."""
    o = np.asarray(objectness, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        t = -np.log(o / (threshold + 1e-6) - 1.0)
    t = np.where(o > threshold, t, np.finfo(np.float32).max)
    return np.nan_to_num(t, nan=np.inf).astype(np.float32)


def anchor_yolo_decode(heads, strides, anchors, width, height, num_classes, threshold):
    """Anchor-based YOLO with generated constants. heads: list of (rows [R, 5 + C] float32 values,
    already dequantised) in decoding order (finest first). Returns (boxes [K, 4], scores [K, C])."""
    all_boxes, all_scores = [], []
    for rows, stride, head_anchors in zip(heads, strides, anchors):
        gw, gh = width // stride, height // stride
        index = np.arange(rows.shape[0])
        cell, anchor = index // 3, index % 3
        gx = (cell % gw) * stride
        gy = (cell // gw) * stride
        aw = np.array([head_anchors[a][0] for a in anchor], dtype=np.float64)
        ah = np.array([head_anchors[a][1] for a in anchor], dtype=np.float64)
        objectness = _sigmoid32(rows[:, 4])
        t = anchor_yolo_threshold(objectness, threshold)
        passing = (rows[:, 5 : 5 + num_classes] > t[:, None]).any(axis=1)
        s = _sigmoid32(rows[:, :4]).astype(np.float64)
        cx = (2 * s[:, 0] - 0.5) * stride + gx
        cy = (2 * s[:, 1] - 0.5) * stride + gy
        half_w = 2 * s[:, 2] ** 2 * aw
        half_h = 2 * s[:, 3] ** 2 * ah
        boxes = np.stack([cy - half_h, cx - half_w, cy + half_h, cx + half_w], axis=1)
        scores = objectness[:, None].astype(np.float64) * _sigmoid32(rows[:, 5 : 5 + num_classes])
        all_boxes.append(boxes[passing])
        all_scores.append(scores[passing])
    return np.concatenate(all_boxes), np.concatenate(all_scores)


def obb_decode(heads, width, height, num_classes, threshold):
    """Oriented-box decoding of float32 heads (box [cells, 4R], classes [cells, C] logits,
    angles [cells]) in decoding order. Returns (boxes [K, 4] as centre y, centre x, height,
    width; angles [K]; scores [K, C])."""
    thr = yref.logit_threshold(threshold)
    all_boxes, all_angles, all_scores = [], [], []
    for box_t, cls_t, angle_t in heads:
        cells = box_t.shape[0]
        stride = int(math.sqrt(float(width) * float(height) / cells))
        grid_w = width // stride
        candidates = np.nonzero((cls_t >= thr).any(axis=1))[0]
        values = cls_t[candidates].astype(np.float64)
        scores = np.where(cls_t[candidates] >= thr, 1.0 / (1.0 + np.exp(-values)), 0.0)
        bins = box_t.shape[1] // 4
        sides = box_t[candidates].astype(np.float64).reshape(len(candidates), 4, bins)
        raw_angle = angle_t[candidates].astype(np.float64)
        if bins == 1:
            dist = np.maximum(sides[:, :, 0], 0.0)
            theta = raw_angle
        else:
            e = np.exp(sides - sides.max(axis=2, keepdims=True))
            dist = (e * np.arange(bins)).sum(axis=2) / e.sum(axis=2)
            theta = (1.0 / (1.0 + np.exp(-raw_angle)) - 0.25) * math.pi
        left, top, right, bottom = dist.T
        ax = candidates % grid_w + 0.5
        ay = candidates // grid_w + 0.5
        xf, yf = (right - left) * 0.5, (bottom - top) * 0.5
        sin, cos = np.sin(theta), np.cos(theta)
        cy = (ay + xf * sin + yf * cos) * stride
        cx = (ax + xf * cos - yf * sin) * stride
        all_boxes.append(np.stack([cy, cx, (top + bottom) * stride, (left + right) * stride], axis=1))
        all_angles.append(theta)
        all_scores.append(scores)
    return np.concatenate(all_boxes), np.concatenate(all_angles), np.concatenate(all_scores)


def obb_results(boxes, angles, scores, width, height, score_threshold, iou_threshold, max_detections, agnostic):
    """Suppression of the decoded rotated boxes and the detections as (class id, score, bbox, angle)."""
    kept = yref.greedy_rotated(boxes, angles, scores, score_threshold, iou_threshold, max_detections, agnostic)
    results = []
    for i, class_id, score in kept:
        cy, cx, h, w = boxes[i]
        bbox = [min(max(v, 0.0), limit) for v, limit in
                ((cx - w / 2, width), (cy - h / 2, height), (cx + w / 2, width), (cy + h / 2, height))]
        results.append((class_id, score, bbox, float(angles[i])))
    return results


def tflite_results(boxes, classes, scores, width, height, score_threshold, iou_threshold):
    """Clamping, per-class cv2.dnn.NMSBoxes, and all kept detections by descending score:
    a list of (class id, score, bbox [left, top, right, bottom] in pixels)."""
    clamped = np.stack([np.maximum(boxes[:, 0], 0), np.maximum(boxes[:, 1], 0),
                        np.minimum(boxes[:, 2], 1), np.minimum(boxes[:, 3], 1)], axis=1).astype(np.float64)
    xywh = [(x0, y0, x1 - x0, y1 - y0) for y0, x0, y1, x1 in clamped]
    kept = []
    for c in sorted(set(int(v) for v in classes)):
        members = [i for i in range(len(boxes)) if int(classes[i]) == c]
        picked = cv2.dnn.NMSBoxes([xywh[i] for i in members], [float(scores[i]) for i in members],
                                  score_threshold, iou_threshold)
        kept.extend(members[int(k)] for k in np.asarray(picked).reshape(-1))
    kept.sort(key=lambda i: -scores[i])
    return [(int(classes[i]), float(scores[i]),
             [width * clamped[i, 1], height * clamped[i, 0], width * clamped[i, 3], height * clamped[i, 2]])
            for i in kept]
