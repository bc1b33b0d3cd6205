"""Independent numpy references for the pose post-processors, written from
their documented rules: YOLOv8 pose decoding (both layouts) and its JSON
result, heat-map pose scenes whose poses are known, and the BodyPix maps."""

import math

import numpy as np

import yolo_reference as ref

KEYPOINT_NAMES = [
    "Nose", "LeftEye", "RightEye", "LeftEar", "RightEar", "LeftShoulder", "RightShoulder", "LeftElbow",
    "RightElbow", "LeftWrist", "RightWrist", "LeftHip", "RightHip", "LeftKnee", "RightKnee", "LeftAnkle",
    "RightAnkle",
]

# The links reported with each keypoint of a heat-map pose.
CONNECT = [[], [], [], [], [], [7, 11, 6], [8, 12, 5], [9, 5], [10, 6], [7], [8], [13, 5, 12], [14, 6, 11],
           [15, 11], [16, 12], [13], [14]]

# Forward skeleton edges (parent, child); their reverses follow as edges 16-31.
EDGES = [(0, 1), (1, 3), (0, 2), (2, 4), (0, 5), (5, 7), (7, 9), (5, 11), (11, 13), (13, 15), (0, 6), (6, 8),
         (8, 10), (6, 12), (12, 14), (14, 16)]


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-np.asarray(x, dtype=np.float64)))


def dequantised(values, quant):
    values = np.asarray(values, dtype=np.float64)
    return values if quant is None else (values - quant[1]) * quant[0]


def _normalised(values):
    return values.size > 0 and values.max() < 3.0 and values.min() > -2.0


def yolo_concatenated(output, num_classes, num_keypoints, per_keypoint, threshold, width, height, quant=None):
    """Concatenated [1, 4 + nc + K * V, A] decoding: (boxes [N, 4] ymin, xmin,
    ymax, xmax; scores [N, nc]; keypoints [N, K, V]) in model-input pixels.
    Boxes and keypoints whose coordinates all lie in (-2, 3) are normalised."""
    data = output[0]
    stored = data.astype(np.float64)
    stored_threshold = threshold if quant is None else threshold / quant[0] + quant[1]
    cls = stored[4:4 + num_classes]
    idx = np.nonzero((cls >= stored_threshold).any(axis=0))[0]
    values = dequantised(data[:, idx], quant)
    cx, cy, w, h = values[0], values[1], values[2], values[3]
    boxes = np.stack([cy - h / 2, cx - w / 2, cy + h / 2, cx + w / 2], axis=1)
    scores = np.where(cls[:, idx] >= stored_threshold, values[4:4 + num_classes], 0.0).T
    keypoints = values[4 + num_classes:].T.reshape(len(idx), num_keypoints, per_keypoint)
    if _normalised(boxes):
        boxes = boxes * np.array([height, width, height, width])
    if _normalised(keypoints[:, :, :2]):
        keypoints[:, :, 0] *= width
        keypoints[:, :, 1] *= height
    return boxes, scores, keypoints


def yolo_split_keypoints(keypoint_outputs, cells_per_head, head_sizes, width, height, decoded_boxes,
                         num_keypoints, per_keypoint, quant=None):
    """Keypoints [N, K, V] of the split layout's candidates (cells per head in
    decoding order). One output holds all heads' rows one after the other;
    three hold one head each."""
    rows = []
    offset = 0
    for head, (cells, size) in enumerate(zip(cells_per_head, head_sizes)):
        stride = int(math.sqrt((width * height) // size))
        grid_w = width // stride
        if len(keypoint_outputs) == 1:
            table, first = keypoint_outputs[0][0], offset
        else:
            table, first = keypoint_outputs[head][0], 0
        values = dequantised(table[first + np.asarray(cells, dtype=np.int64)], quant)
        values = values[:, :num_keypoints * per_keypoint].reshape(len(cells), num_keypoints, per_keypoint)
        gx = (np.asarray(cells) % grid_w)[:, None]
        gy = (np.asarray(cells) // grid_w)[:, None]
        if decoded_boxes:
            x = (values[:, :, 0] + gx + 0.5) * stride
            y = (values[:, :, 1] + gy + 0.5) * stride
        else:
            x = (2 * values[:, :, 0] + gx) * stride
            y = (2 * values[:, :, 1] + gy) * stride
        values[:, :, 0] = np.clip(x, 0, width)
        values[:, :, 1] = np.clip(y, 0, height)
        if per_keypoint > 2:
            values[:, :, 2] = sigmoid(values[:, :, 2])
        rows.append(values)
        offset += size
    return np.concatenate(rows)


def keypoint_scores(keypoints):
    """Keypoint scores: the third value when there is one, else 2.0."""
    if keypoints.shape[2] > 2:
        return keypoints[:, :, 2]
    return np.full(keypoints.shape[:2], 2.0)


def yolo_results(kept, boxes, keypoints, scores_of_keypoints, width, height):
    """The expected JSON result of kept (candidate, class, score) entries."""
    results = []
    for i, c, s in kept:
        ymin, xmin, ymax, xmax = boxes[i]
        landmarks = []
        for k in range(keypoints.shape[1]):
            values = keypoints[i, k]
            point = [min(max(values[0], 0.0), width), min(max(values[1], 0.0), height)] + list(values[2:])
            landmarks.append({"landmark": point, "category_id": k, "score": scores_of_keypoints[i, k],
                              "connect": []})
        results.append({
            "score": s, "category_id": c, "label": str(c), "landmarks": landmarks,
            "bbox": [min(max(xmin, 0.0), width), min(max(ymin, 0.0), height),
                     min(max(xmax, 0.0), width), min(max(ymax, 0.0), height)],
        })
    return results


def no_near_ties(boxes, scores, score_threshold, iou_threshold):
    """Whether the case avoids the inputs on which OpenCV differs by design
    (boxes without area, scores at the threshold, IoU within 1e-4 of it,
    equal scores)."""
    if len(boxes) == 0:
        return False
    boxes = np.asarray(boxes, dtype=np.float32)
    if np.any((boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1]) <= 0):
        return False
    iou = ref.iou_matrix(boxes)
    np.fill_diagonal(iou, -1.0)
    passing = scores[scores > 0]
    return (not np.any(np.abs(iou - iou_threshold) < 1e-4)
            and not np.any(np.abs(scores - score_threshold) < 1e-6)
            and len(np.unique(passing)) == passing.size)


class PoseScene:
    """Heat-map pose maps on an H x W grid: low logits and zero offsets
    everywhere, each person's keypoints separate peaks, mid offsets exact."""

    def __init__(self, rows, columns, stride):
        self.stride = stride
        self.heat = np.full((rows, columns, 17), -10.0, dtype=np.float32)
        self.shorts = np.zeros((rows, columns, 34), dtype=np.float32)
        self.mids = np.zeros((rows, columns, 64), dtype=np.float32)
        self.people = []

    def add(self, cells, logits):
        """A person with keypoint k at cells[k] (row, column) and logit logits[k]."""
        for k, (r, c) in enumerate(cells):
            self.heat[r, c, k] = logits[k]
        for e, (parent, child) in enumerate(EDGES):
            (pr, pc), (cr, cc) = cells[parent], cells[child]
            self.mids[pr, pc, e] = (cr - pr) * self.stride
            self.mids[pr, pc, 16 + e] = (cc - pc) * self.stride
            self.mids[cr, cc, 32 + e] = (pr - cr) * self.stride
            self.mids[cr, cc, 48 + e] = (pc - cc) * self.stride
        self.people.append((cells, np.asarray(logits, dtype=np.float32)))

    def expected(self, width, height):
        """The poses these people give, highest score first, as JSON."""
        poses = []
        for cells, logits in self.people:
            probabilities = sigmoid(logits.astype(np.float32))
            landmarks = []
            for k, (r, c) in enumerate(cells):
                landmarks.append({
                    "landmark": [min(float(c * self.stride), width), min(float(r * self.stride), height)],
                    "label": KEYPOINT_NAMES[k], "category_id": k, "score": float(probabilities[k]),
                    "connect": CONNECT[k],
                })
            poses.append({"score": float(probabilities.mean()), "landmarks": landmarks})
        return sorted(poses, key=lambda p: -p["score"])


def bodypix_maps(segments, parts, seg_quant=None):
    """The expected segment values and per-pixel part probabilities (softmax over the last axis)."""
    heat = dequantised(segments, seg_quant)[0, :, :, 0]
    logits = parts[0].astype(np.float64)
    e = np.exp(logits - logits.max(axis=2, keepdims=True))
    return heat, e / e.sum(axis=2, keepdims=True)
