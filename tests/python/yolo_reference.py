"""Independent numpy and OpenCV references for YOLOv8 decoding and for
non-maximum suppression, written from the decoder's documented rules."""

import math

import cv2
import numpy as np


def _sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def logit_threshold(threshold):
    """The class-value threshold when class values are logits (single precision, as decoded)."""
    p = np.clip(np.float32(threshold), np.float32(1e-8), np.float32(0.9999999))
    return np.float32(-np.log(np.float32(1.0) / p - np.float32(1.0)))


def decode_split(heads, width, height, num_classes, threshold, sigmoid_on_cls,
                 box_scales=None, grid_offset=0.5, cells_out=None):
    """Split-head decoding. heads: list of (box array [1, cells, 4R], class array
    [1, cells, C + A], box (scale, zero) or None, class (scale, zero) or None) in
    decoding order. Returns (boxes [K, 4] as ymin, xmin, ymax, xmax; scores [K, C]);
    a list given as cells_out receives each head's candidate cells."""
    thr = np.float32(threshold) if sigmoid_on_cls else logit_threshold(threshold)
    all_boxes, all_scores = [], []
    for index, (box_t, cls_t, box_q, cls_q) in enumerate(heads):
        cells = box_t.shape[1]
        stride = int(math.sqrt(float(width) * float(height) / cells))
        grid_w = width // stride
        cls = cls_t[0]
        if cls_q is not None:
            q_thr = float(thr) / cls_q[0] + cls_q[1]
            q_thr = 256 if q_thr >= 256 else max(0, int(q_thr))
            candidates = np.nonzero((cls.astype(np.int32) >= q_thr).any(axis=1))[0]
            raw = cls[candidates, :num_classes].astype(np.int32)
            values = (raw - cls_q[1]) * cls_q[0]
            passes = raw >= q_thr
        else:
            candidates = np.nonzero((cls >= thr).any(axis=1))[0]
            values = cls[candidates, :num_classes].astype(np.float64)
            passes = cls[candidates, :num_classes] >= thr
        scores = np.where(passes, values if sigmoid_on_cls else _sigmoid(values), 0.0)
        if cells_out is not None:
            cells_out.append(candidates)

        rows = box_t[0, candidates].astype(np.float64)
        if box_q is not None:
            rows = (rows - box_q[1]) * box_q[0]
        scale = 1.0 if not box_scales else box_scales[index]
        bins = box_t.shape[2] // 4
        sides = rows[:, : 4 * bins].reshape(len(candidates), 4, bins) * scale
        if bins == 1:
            dist = np.maximum(sides[:, :, 0], 0.0)
        else:
            e = np.exp(sides - sides.max(axis=2, keepdims=True))
            dist = (e * np.arange(bins)).sum(axis=2) / e.sum(axis=2)
        left, top, right, bottom = dist.T
        col = candidates % grid_w
        row = candidates // grid_w
        cx = (col + grid_offset + (right - left) / 2) * stride
        cy = (row + grid_offset + (bottom - top) / 2) * stride
        w = (left + right) * stride
        h = (top + bottom) * stride
        all_boxes.append(np.stack([cy - h / 2, cx - w / 2, cy + h / 2, cx + w / 2], axis=1))
        all_scores.append(scores)
    return np.concatenate(all_boxes), np.concatenate(all_scores)


def decode_concatenated(output, num_classes, threshold, width, height, quant=None):
    """Concatenated decoding of [1, 4 + C, N]. Returns (boxes, scores) as decode_split."""
    data = output[0]
    cls = data[4 : 4 + num_classes]
    if quant is not None:
        q_thr = threshold / quant[0] + quant[1]
        passing = (cls.astype(np.float64) >= q_thr).any(axis=0)
        values = (data.astype(np.float64) - quant[1]) * quant[0]
        scores = np.where(cls.astype(np.float64) >= q_thr, values[4 : 4 + num_classes], 0.0)
    else:
        passing = (cls.astype(np.float64) >= threshold).any(axis=0)
        values = data.astype(np.float64)
        scores = values[4 : 4 + num_classes]
    idx = np.nonzero(passing)[0]
    cx, cy, w, h = values[0, idx], values[1, idx], values[2, idx], values[3, idx]
    boxes = np.stack([cy - h / 2, cx - w / 2, cy + h / 2, cx + w / 2], axis=1)
    if len(idx) and boxes[:, [1, 3]].max() < 3 and boxes[:, [0, 2]].max() < 3 and boxes[:, :2].min() > -2:
        boxes = boxes * np.array([height, width, height, width])
    return boxes, scores[:, idx].T


def _xywh(boxes):
    b = boxes.astype(np.float64)
    return [(x0, y0, x1 - x0, y1 - y0) for y0, x0, y1, x1 in b]


def opencv_fast(boxes, scores, score_threshold, iou_threshold, max_detections):
    """Class-agnostic suppression of the best class per box with cv2.dnn.NMSBoxes:
    a list of (box index, class id, score)."""
    best_class = scores.argmax(axis=1)
    best = scores.max(axis=1)
    kept = cv2.dnn.NMSBoxes(_xywh(boxes), best.astype(float).tolist(), score_threshold, iou_threshold)
    kept = [int(i) for i in np.asarray(kept).reshape(-1)][:max_detections]
    return [(i, int(best_class[i]), float(best[i])) for i in kept]


def opencv_regular(boxes, scores, score_threshold, iou_threshold, max_detections, max_per_class):
    """Per-class cv2.dnn.NMSBoxes, merged by score (earlier class first on ties) and cut to the limits."""
    merged = []
    for c in range(scores.shape[1]):
        kept = cv2.dnn.NMSBoxes(_xywh(boxes), scores[:, c].astype(float).tolist(), score_threshold, iou_threshold)
        kept = [int(i) for i in np.asarray(kept).reshape(-1)][:max_per_class]
        merged.extend((i, c, float(scores[i, c])) for i in kept)
    merged.sort(key=lambda entry: -entry[2])
    return merged[:max_detections]


def iou_matrix(boxes):
    """Pairwise IoU of (ymin, xmin, ymax, xmax) boxes in double precision."""
    b = boxes.astype(np.float64)
    area = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    top = np.maximum(b[:, None, 0], b[None, :, 0])
    left = np.maximum(b[:, None, 1], b[None, :, 1])
    bottom = np.minimum(b[:, None, 2], b[None, :, 2])
    right = np.minimum(b[:, None, 3], b[None, :, 3])
    inter = np.clip(bottom - top, 0, None) * np.clip(right - left, 0, None)
    return inter / (area[:, None] + area[None, :] - inter)


def prob_iou(box_a, angle_a, class_a, box_b, angle_b, class_b):
    """Probabilistic IoU of two rotated boxes (centre y, centre x, height, width) as Gaussians."""
    eps = 1e-7

    def gaussian(box, angle, cls):
        offset = cls * 7680.0
        p, q = box[0] + offset, box[1] + offset
        alpha, beta = box[2] ** 2 / 12.0, box[3] ** 2 / 12.0
        s, c = math.sin(angle), math.cos(angle)
        return p, q, alpha * s * s + beta * c * c, alpha * c * c + beta * s * s, (beta - alpha) * c * s

    pa, qa, ppa, qqa, pqa = gaussian(box_a, angle_a, class_a)
    pb, qb, ppb, qqb, pqb = gaussian(box_b, angle_b, class_b)
    dp, dq = pa - pb, qa - qb
    spp, sqq, spq = ppa + ppb, qqa + qqb, pqa + pqb
    det = spp * sqq - spq * spq
    t1 = (spp * dp * dp + sqq * dq * dq) / (det + eps) * 0.25
    t2 = -(dq * spq * dp) / (det + eps) * 0.5
    det_a = max(ppa * qqa - pqa * pqa, 0.0)
    det_b = max(ppb * qqb - pqb * pqb, 0.0)
    t3 = 0.5 * math.log(det / (4 * math.sqrt(det_a * det_b) + eps) + eps)
    bd = min(max(t1 + t2 + t3, eps), 100.0)
    return 1.0 - math.sqrt(1.0 - math.exp(-bd) + eps)


def greedy_rotated(boxes, angles, scores, score_threshold, iou_threshold, max_detections, agnostic):
    """Greedy suppression of the best class per rotated box over the numpy probabilistic IoU."""
    best_class = scores.argmax(axis=1)
    best = scores.max(axis=1)
    order = [i for i in sorted(range(len(boxes)), key=lambda i: -best[i]) if best[i] >= score_threshold]
    kept, suppressed = [], set()
    for pos, i in enumerate(order):
        if i in suppressed:
            continue
        kept.append(i)
        if len(kept) == max_detections:
            break
        for j in order[pos + 1 :]:
            if j in suppressed:
                continue
            ci, cj = (0, 0) if agnostic else (int(best_class[i]), int(best_class[j]))
            if prob_iou(boxes[i], angles[i], ci, boxes[j], angles[j], cj) >= iou_threshold:
                suppressed.add(j)
    return [(i, int(best_class[i]), float(best[i])) for i in kept]
