"""Independent numpy reference for YOLOv8 instance segmentation: random model
outputs, detections (numpy decoding and OpenCV suppression), masks on the
prototype grid up-sampled to the box, and the decoder of run-length mask
objects. Written from the documented rules, in double precision."""

import base64
import math

import numpy as np

import kz_driver
import yolo_reference as ref

STRIDES = (8, 16, 32)
BINS = 16
MASK_CHANNELS = 32


def document(width, height, classes, threshold=0.25, **post):
    entry = {"OutputPostprocessType": "SegmentationYoloV8", "OutputNumClasses": classes,
             "OutputConfThreshold": threshold}
    entry.update(post)
    return {"ConfigVersion": 2,
            "PRE_PROCESS": [{"InputType": "Image", "InputH": height, "InputW": width, "InputC": 3}],
            "POST_PROCESS": [entry]}


def random_model(rng, width, height, classes, class_mean=-7.0, quant=None):
    """Random outputs of a three-head model: per head (box [1, cells, 64],
    class logits [1, cells, classes], coefficients [1, cells, 32]) and the
    prototypes [1, P, 32]. With quant = (scale, zero), coefficients and
    prototypes are uint8 (the arrays hold the bytes). Returns a dict."""
    heads = []
    for stride in STRIDES:
        cells = (width // stride) * (height // stride)
        box = rng.normal(0, 2, (1, cells, 4 * BINS)).astype(np.float32)
        cls = rng.normal(class_mean, 2, (1, cells, classes)).astype(np.float32)
        if quant is None:
            coef = rng.normal(0, 0.5, (1, cells, MASK_CHANNELS)).astype(np.float32)
        else:
            coef = rng.integers(0, 256, (1, cells, MASK_CHANNELS), dtype=np.uint8)
        heads.append((box, cls, coef))
    pixels = (width // 4) * (height // 4)
    if quant is None:
        proto = rng.normal(0, 1, (1, pixels, MASK_CHANNELS)).astype(np.float32)
    else:
        proto = rng.integers(0, 256, (1, pixels, MASK_CHANNELS), dtype=np.uint8)
    return {"heads": heads, "proto": proto, "quant": quant, "width": width, "height": height,
            "classes": classes}


def frame(model, order=None):
    """The ten tensors in the given role order (roles: 0-2 box, 3-5 class,
    6-8 coefficients, 9 prototypes); the tensor of role r has id 100 + r."""
    scale, zero = model["quant"] or (1.0, 0)
    arrays = [h[0] for h in model["heads"]] + [h[1] for h in model["heads"]] + [h[2] for h in model["heads"]]
    arrays.append(model["proto"])
    order = list(range(10)) if order is None else order
    tensors = []
    for role in order:
        quantised = role >= 6
        tensors.append(kz_driver.tensor(arrays[role], tensor_id=100 + role, name=f"out{role}",
                                        scale=scale if quantised else 1.0, zero=zero if quantised else 0))
    return tensors


def _values(array, quant):
    """float32 values of an output: dequantised in double, narrowed to float32."""
    if quant is None:
        return array.astype(np.float32)
    return ((array.astype(np.float64) - quant[1]) * quant[0]).astype(np.float32)


def detections(model, threshold, iou, regular, max_detections=100, max_per_class=100):
    """[(head, anchor, class id, score, box ymin xmin ymax xmax)] in the suppression's order."""
    heads = [(box, cls, None, None) for box, cls, _ in model["heads"]]
    boxes, scores = ref.decode_split(heads, model["width"], model["height"], model["classes"], threshold, False)
    # Candidate index -> (head, anchor), head by head in cell order as decoded.
    thr = ref.logit_threshold(threshold)
    origin = []
    for head, (_, cls, _) in enumerate(model["heads"]):
        origin.extend((head, int(a)) for a in np.nonzero((cls[0] >= thr).any(axis=1))[0])
    assert len(origin) == len(boxes)
    if regular:
        kept = ref.opencv_regular(boxes, scores, threshold, iou, max_detections, max_per_class)
    else:
        kept = ref.opencv_fast(boxes, scores, threshold, iou, max_detections)
    return [(*origin[i], c, s, boxes[i]) for i, c, s in kept]


def coefficient_row(model, head, anchor):
    return _values(model["heads"][head][2][0, anchor], model["quant"])


def prototypes(model):
    return _values(model["proto"][0], model["quant"])


def mask(proto, coefficients, bbox, width, height):
    """The mask of one detection whose box is bbox = [x1, y1, x2, y2]
    (float32 values). Returns (x_min, y_min, interpolated values [h, w])."""
    pixels, channels = proto.shape
    mh = int(math.sqrt(float((pixels * height) // width)))
    mw = pixels // mh
    rx = float(np.float32(mw) / np.float32(width))
    ry = float(np.float32(mh) / np.float32(height))
    x1, y1, x2, y2 = (float(v) for v in bbox)

    def bound(value, limit):
        return int(min(max(float(np.float32(value)), 0.0), float(limit)))

    gx0, gy0 = bound(math.floor(x1 * rx) - 1, mw), bound(math.floor(y1 * ry) - 1, mh)
    gx1, gy1 = bound(math.ceil(x2 * rx) + 1, mw), bound(math.ceil(y2 * ry) + 1, mh)
    grid = np.zeros((mh, mw))
    if gx1 > gx0 and gy1 > gy0:
        block = proto[: mh * mw].reshape(mh, mw, channels)[gy0:gy1, gx0:gx1].astype(np.float64)
        logits = block @ coefficients.astype(np.float64)
        grid[gy0:gy1, gx0:gx1] = np.where(logits > 0, 1.0 / (1.0 + np.exp(-np.maximum(logits, 0))), 0.0)

    bx0, by0 = int(min(max(math.ceil(x1), 0), width)), int(min(max(math.ceil(y1), 0), height))
    bx1, by1 = int(min(max(math.ceil(x2), 0), width)), int(min(max(math.ceil(y2), 0), height))

    def sources(first, last, cells, size):
        position = (np.arange(first, last) + 0.5) * (cells / size) - 0.5
        low = np.trunc(position).astype(np.int64)
        return low, np.minimum(low + 1, cells - 1), position - low

    y0, y1_, dy = sources(by0, by1, mh, height)
    x0, x1_, dx = sources(bx0, bx1, mw, width)
    dy, dx = dy[:, None], dx[None, :]
    values = ((1 - dy) * ((1 - dx) * grid[y0][:, x0] + dx * grid[y0][:, x1_])
              + dy * ((1 - dx) * grid[y1_][:, x0] + dx * grid[y1_][:, x1_]))
    return bx0, by0, values.reshape(by1 - by0, bx1 - bx0)


def mask_decode(mask_object):
    """The row-major 0/1 array [height, width] of a mask object, checking its runs."""
    width, height = mask_object["width"], mask_object["height"]
    raw = base64.b64decode(mask_object["data"], validate=True)
    words = np.frombuffer(raw, dtype="<u4")
    assert len(words) % 2 == 0
    values, lengths = words[: len(words) // 2], words[len(words) // 2:]
    assert set(values.tolist()) <= {0, 1}
    assert (lengths >= 1).all()
    assert (values[1:] != values[:-1]).all(), "runs must alternate"
    assert int(lengths.sum()) == width * height
    return np.repeat(values.astype(np.uint8), lengths).reshape(height, width)
