"""YOLOv8 decoding equals a numpy decoder (grid, stride, bin expectation,
sigmoid, dequantisation) on random split-head and concatenated outputs."""

import numpy as np
import pytest

import kz_driver
import yolo_reference as ref


def yolo_document(width, height, num_classes, threshold, sigmoid_on_cls=False, extra=None, **post):
    entry = {"OutputPostprocessType": "DetectionYoloV8", "OutputNumClasses": num_classes,
             "OutputConfThreshold": threshold, "SigmoidOnCLS": sigmoid_on_cls}
    if extra is not None:
        entry["OutputClassIDAdjustment"] = extra
    entry.update(post)
    return {"ConfigVersion": 2,
            "PRE_PROCESS": [{"InputType": "Image", "InputH": height, "InputW": width, "InputC": 3}],
            "POST_PROCESS": [entry]}


def random_heads(rng, width, height, strides, bins, channels, quantised):
    """Per stride a box tensor [1, cells, 4 * bins] and a class tensor [1, cells, channels]."""
    heads = []
    for stride in strides:
        cells = (width // stride) * (height // stride)
        if quantised:
            box = rng.integers(0, 256, (1, cells, 4 * bins), dtype=np.uint8)
            cls = rng.integers(0, 200, (1, cells, channels), dtype=np.uint8)
            cls[rng.random((1, cells, channels)) < 0.01] = rng.integers(200, 256)
            heads.append((box, cls, (0.05, 128), (0.1, 180)))
        else:
            box = rng.normal(0, 2, (1, cells, 4 * bins)).astype(np.float32)
            cls = rng.normal(-6, 2, (1, cells, channels)).astype(np.float32)
            heads.append((box, cls, None, None))
    return heads


def head_tensors(heads, order):
    """Tensors of the heads (box then class), emitted in the given head order; ids follow emission."""
    frame = []
    for i in order:
        box, cls, box_q, cls_q = heads[i]
        box_scale, box_zero = box_q or (1.0, 0)
        cls_scale, cls_zero = cls_q or (1.0, 0)
        frame.append(kz_driver.tensor(box, tensor_id=len(frame), name=f"box{i}", scale=box_scale, zero=box_zero))
        frame.append(kz_driver.tensor(cls, tensor_id=len(frame), name=f"cls{i}", scale=cls_scale, zero=cls_zero))
    return frame


@pytest.mark.parametrize("quantised,sigmoid_on_cls", [(False, False), (False, True), (True, False), (True, True)])
def test_split_heads_equal_numpy_whatever_the_emission_order(build_dir, quantised, sigmoid_on_cls):
    rng = np.random.default_rng(11 + 2 * quantised + sigmoid_on_cls)
    width = height = 640
    # Logits compare with the threshold's logit; values used as they are compare with it directly.
    threshold = {(False, False): 0.25, (False, True): 0.5, (True, False): 0.25, (True, True): 0.6}[
        (quantised, sigmoid_on_cls)]
    heads = random_heads(rng, width, height, (8, 16, 32), 16, 80, quantised)
    if sigmoid_on_cls and not quantised:
        for _, cls, _, _ in heads:
            cls[...] = rng.uniform(0, 0.52, cls.shape)
    frame = head_tensors(heads, order=[2, 0, 1])  # not the stride order
    document = yolo_document(width, height, 80, threshold, sigmoid_on_cls)
    want = ref.decode_split(heads, width, height, 80, threshold, sigmoid_on_cls)
    kz_driver.assert_candidates_equal(kz_driver.decoded(build_dir, document, frame), want)


def test_split_heads_non_square_ids_box_scales_and_extra_channels(build_dir):
    rng = np.random.default_rng(21)
    width, height = 640, 384
    heads = random_heads(rng, width, height, (8, 16, 32), 16, 7 + 2, quantised=False)
    # PostProcessorInputs name the heads in the order 16, 8, 32: decoding follows it.
    emitted = head_tensors(heads, order=[0, 1, 2])
    box_ids = [emitted[2]["id"], emitted[0]["id"], emitted[4]["id"]]
    cls_ids = [emitted[3]["id"], emitted[1]["id"], emitted[5]["id"]]
    scales = [0.5, 1.0, 2.0]
    document = yolo_document(width, height, 7, 0.3, extra=2, PostProcessorInputs=box_ids + cls_ids,
                             OutputYoloBoxScales=scales)
    ordered = [heads[1], heads[0], heads[2]]
    want = ref.decode_split(ordered, width, height, 7, 0.3, False, box_scales=scales)
    kz_driver.assert_candidates_equal(kz_driver.decoded(build_dir, document, emitted), want)


def test_split_heads_with_one_bin_per_side(build_dir):
    rng = np.random.default_rng(31)
    heads = random_heads(rng, 320, 320, (8, 16, 32), 1, 5, quantised=False)
    for box, _, _, _ in heads:
        box[...] = rng.normal(1, 2, box.shape)  # some negative distances, clamped to 0
    document = yolo_document(320, 320, 5, 0.2, OutputYoloRegMax=1)
    want = ref.decode_split(heads, 320, 320, 5, 0.2, False)
    kz_driver.assert_candidates_equal(kz_driver.decoded(build_dir, document, head_tensors(heads, [0, 1, 2])), want)


def concatenated(rng, anchors, num_classes, normalised, share=0.02):
    data = np.zeros((1, 4 + num_classes, anchors), dtype=np.float32)
    span = (0.05, 0.95) if normalised else (20.0, 620.0)
    data[0, 0] = rng.uniform(*span, anchors)
    data[0, 1] = rng.uniform(*span, anchors)
    size = (0.01, 0.2) if normalised else (8.0, 120.0)
    data[0, 2] = rng.uniform(*size, anchors)
    data[0, 3] = rng.uniform(*size, anchors)
    data[0, 4:] = rng.uniform(0, 0.3, (num_classes, anchors))
    hits = rng.random(anchors) < share
    data[0, 4 + rng.integers(0, num_classes, hits.sum()), np.nonzero(hits)[0]] = rng.uniform(0.35, 1, hits.sum())
    return data


@pytest.mark.parametrize("normalised", [False, True])
def test_concatenated_float_output_equals_numpy(build_dir, normalised):
    rng = np.random.default_rng(41 + normalised)
    data = concatenated(rng, 8400, 80, normalised)
    document = yolo_document(640, 480, 80, 0.35)
    want = ref.decode_concatenated(data, 80, 0.35, 640, 480)
    kz_driver.assert_candidates_equal(kz_driver.decoded(build_dir, document, [kz_driver.tensor(data)]), want)


def test_concatenated_uint8_output_equals_numpy(build_dir):
    rng = np.random.default_rng(51)
    data = rng.integers(0, 80, (1, 4 + 20, 2000), dtype=np.uint8)
    data[0, :4] = rng.integers(30, 250, (4, 2000))
    data[0, 4 + rng.integers(0, 20, 60), rng.integers(0, 2000, 60)] = rng.integers(100, 256, 60)
    scale, zero = 0.004, 10
    document = yolo_document(640, 640, 20, 0.4)
    want = ref.decode_concatenated(data, 20, 0.4, 640, 640, quant=(scale, zero))
    got = kz_driver.decoded(build_dir, document, [kz_driver.tensor(data, scale=scale, zero=zero)])
    kz_driver.assert_candidates_equal(got, want)


@pytest.mark.parametrize("anchors,num_classes,quantised", [
    (1, 1, False), (7, 3, False), (513, 9, False), (1031, 17, False), (1031, 17, True), (1100, 8, True)])
def test_concatenated_output_of_any_shape_equals_numpy(build_dir, anchors, num_classes, quantised):
    """Anchors are read in blocks and class rows several at a time: anchor and
    class counts that leave remainders, with candidates on the block edges."""
    rng = np.random.default_rng(71 + anchors + num_classes)
    data = concatenated(rng, anchors, num_classes, normalised=False, share=0.05)
    edges = [a for a in (0, 7, 8, 511, 512, 1023, 1024, anchors - 1) if a < anchors]
    data[0, 4 + (np.arange(len(edges)) % num_classes), edges] = 0.8
    document = yolo_document(640, 640, num_classes, 0.35)
    if quantised:
        scale, zero = 0.005, 12
        data = np.clip(np.round(data / scale + zero), 0, 255).astype(np.uint8)
        want = ref.decode_concatenated(data, num_classes, 0.35, 640, 640, quant=(scale, zero))
        tensor = kz_driver.tensor(data, scale=scale, zero=zero)
    else:
        want = ref.decode_concatenated(data, num_classes, 0.35, 640, 640)
        tensor = kz_driver.tensor(data)
    assert set(edges) <= set(np.nonzero((data[0, 4:] >= (0.35 / 0.005 + 12 if quantised else 0.35)).any(axis=0))[0])
    kz_driver.assert_candidates_equal(kz_driver.decoded(build_dir, document, [tensor]), want)


def test_forward_of_concatenated_output_keeps_what_opencv_keeps(build_dir):
    """The whole post-processor: decode, fast suppression and the JSON detections."""
    rng = np.random.default_rng(61)
    data = concatenated(rng, 8400, 80, normalised=False)
    document = yolo_document(640, 640, 80, 0.35, UseRegularNMS=False, OutputNMSThreshold=0.5, MaxDetections=300)
    boxes, scores = ref.decode_concatenated(data, 80, 0.35, 640, 640)
    want = ref.opencv_fast(boxes.astype(np.float32), scores.astype(np.float32), 0.35, 0.5, 300)
    (result,) = kz_driver.frame_results(kz_driver.run(build_dir, document, [[kz_driver.tensor(data)]]))
    assert len(want) > 0
    assert [(d["category_id"], d["score"]) for d in result] == [(c, s) for _, c, s in want]
    want_bbox = np.clip(boxes[[i for i, _, _ in want]][:, [1, 0, 3, 2]], 0, 640)
    np.testing.assert_allclose(np.array([d["bbox"] for d in result]), want_bbox, atol=1e-3)
    assert all(d["label"] == str(d["category_id"]) for d in result)
