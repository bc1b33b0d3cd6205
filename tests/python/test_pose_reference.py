"""Pose post-processors against numpy and OpenCV references: YOLOv8 pose
decoding with per-class suppression (cv2.dnn.NMSBoxes per class) on random
outputs without tied scores, heat-map poses on scenes whose poses are known,
and BodyPix's maps against a numpy softmax."""

import numpy as np
import pytest

import kz_driver
import pose_reference as pref
import yolo_reference as ref

WIDTH = HEIGHT = 640


def document(post_type, width=WIDTH, height=HEIGHT, **post):
    entry = {"OutputPostprocessType": post_type}
    entry.update(post)
    return {"ConfigVersion": 1,
            "PRE_PROCESS": [{"InputType": "Image", "InputH": height, "InputW": width, "InputC": 3}],
            "POST_PROCESS": [entry]}


def forward(build_dir, doc, frame):
    (result,) = kz_driver.frame_results(kz_driver.run(build_dir, doc, [frame]))
    return result


def assert_json_close(got, want, path="result"):
    if isinstance(want, dict):
        assert isinstance(got, dict) and set(got) == set(want), f"{path}: keys {sorted(got)} != {sorted(want)}"
        for key in want:
            assert_json_close(got[key], want[key], f"{path}.{key}")
    elif isinstance(want, (list, tuple)):
        assert isinstance(got, list) and len(got) == len(want), f"{path}: {len(got)} entries, want {len(want)}"
        for i, (g, w) in enumerate(zip(got, want)):
            assert_json_close(g, w, f"{path}[{i}]")
    elif isinstance(want, str):
        assert got == want, path
    else:
        assert got == pytest.approx(float(want), rel=1e-5, abs=2e-3), path


def yolo_expected(boxes, scores, keypoints, threshold, iou, width=WIDTH, height=HEIGHT):
    kept = ref.opencv_regular(boxes.astype(np.float32), scores.astype(np.float32), threshold, iou, 300, 100)
    assert len({c for _, c, _ in kept}) > 1, "the case must keep detections of several classes"
    return pref.yolo_results(kept, boxes, keypoints, pref.keypoint_scores(keypoints), width, height)


def concatenated_case(rng, dtype, anchors, num_classes, threshold, iou):
    """Random concatenated outputs whose kept scores are all distinct (drawn again until they are)."""
    for _ in range(50):
        channels = 4 + num_classes + 51
        if dtype == np.float32:
            data = np.zeros((1, channels, anchors), np.float32)
            data[0, 0:2] = rng.uniform(20, 620, (2, anchors))
            data[0, 2:4] = rng.uniform(10, 120, (2, anchors))
            data[0, 4:4 + num_classes] = rng.uniform(0, 0.3, (num_classes, anchors))
            hits = np.nonzero(rng.random(anchors) < 0.02)[0]
            data[0, 4 + rng.integers(0, num_classes, hits.size), hits] = rng.uniform(0.35, 1, hits.size)
            data[0, 4 + num_classes:] = rng.normal(300, 250, (51, anchors))
            quant = None
        else:
            # uint8: boxes and keypoints come out normalised; hits take distinct stored values.
            data = rng.integers(0, 60, (1, channels, anchors)).astype(np.uint8)
            data[0, 0:2] = rng.integers(60, 240, (2, anchors))
            data[0, 2:4] = rng.integers(15, 60, (2, anchors))
            hits = rng.choice(anchors, 120, replace=False)
            data[0, 4 + rng.integers(0, num_classes, hits.size), hits] = rng.choice(np.arange(120, 256), hits.size,
                                                                                  replace=False)
            data[0, 4 + num_classes:] = rng.integers(0, 256, (51, anchors))
            quant = (0.004, 10)
        boxes, scores, keypoints = pref.yolo_concatenated(data, num_classes, 17, 3, threshold, WIDTH, HEIGHT, quant)
        if pref.no_near_ties(boxes, scores, threshold, iou):
            return data, quant, (boxes, scores, keypoints)
    raise AssertionError("no case without near ties")


@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_yolov8_pose_concatenated_equals_numpy_and_opencv(build_dir, dtype):
    rng = np.random.default_rng(7 if dtype == np.float32 else 8)
    data, quant, decoded = concatenated_case(rng, dtype, 8400 if dtype == np.float32 else 2000, 3, 0.35, 0.5)
    scale, zero = quant or (1.0, 0)
    doc = document("PoseDetectionYoloV8", OutputNumClasses=3, OutputConfThreshold=0.35, OutputNMSThreshold=0.5,
                   MaxDetections=300)
    got = forward(build_dir, doc, [kz_driver.tensor(data, name="output0", scale=scale, zero=zero)])
    want = yolo_expected(*decoded, 0.35, 0.5)
    assert len(want) > 5
    assert_json_close(got, want)


def split_heads(rng, num_classes, decoded_boxes, quantised):
    heads, keypoints = [], []
    # Quantised class values that pass are distinct, so that no two scores tie.
    passing_values = iter(rng.choice(np.arange(200, 256), 30, replace=False))
    for stride in (8, 16, 32):
        cells = (WIDTH // stride) * (HEIGHT // stride)
        box_channels = 4 if decoded_boxes else 64
        if quantised:
            box = rng.integers(0, 256, (1, cells, box_channels), dtype=np.uint8)
            cls = rng.integers(0, 160, (1, cells, num_classes), dtype=np.uint8)  # below the threshold
            for cell in rng.choice(cells, 10, replace=False):
                cls[0, cell, rng.integers(0, num_classes)] = next(passing_values)
            heads.append((box, cls, (0.05, 128), (0.1, 180)))
            keypoints.append(rng.integers(0, 65536, (1, cells, 51), dtype=np.uint16))
        else:
            if decoded_boxes:  # distances of at least half a stride: no box without area
                box = rng.uniform(0.5, 3, (1, cells, box_channels)).astype(np.float32)
            else:
                box = rng.normal(0, 2, (1, cells, box_channels)).astype(np.float32)
            cls = rng.normal(-6, 2, (1, cells, num_classes)).astype(np.float32)
            heads.append((box, cls, None, None))
            keypoints.append(rng.normal(0, 4, (1, cells, 51)).astype(np.float32))
    return heads, keypoints


SPLIT_CASES = [
    # (seed, keypoint outputs, decoded boxes, quantised)
    (21, 1, False, False),
    (22, 3, False, False),
    (23, 3, True, False),
    (24, 1, False, True),
]


@pytest.mark.parametrize("seed,keypoint_outputs,decoded_boxes,quantised", SPLIT_CASES)
def test_yolov8_pose_split_equals_numpy_and_opencv(build_dir, seed, keypoint_outputs, decoded_boxes, quantised):
    rng = np.random.default_rng(seed)
    num_classes, threshold, iou = 2, 0.25, 0.45
    kpt_quant = (0.0005, 32768) if quantised else None
    for _ in range(50):
        heads, keypoints = split_heads(rng, num_classes, decoded_boxes, quantised)
        if keypoint_outputs == 1:
            keypoints = [np.concatenate(keypoints, axis=1)]
        cells = []
        boxes, scores = ref.decode_split(heads, WIDTH, HEIGHT, num_classes, threshold, False, cells_out=cells)
        if pref.no_near_ties(boxes, scores, threshold, iou):
            break
    else:
        raise AssertionError("no case without near ties")
    sizes = [h[0].shape[1] for h in heads]
    kps = pref.yolo_split_keypoints(keypoints, cells, sizes, WIDTH, HEIGHT, decoded_boxes, 17, 3, kpt_quant)

    frame = []
    for i, (box, cls, box_q, cls_q) in enumerate(heads):
        frame.append(kz_driver.tensor(box, 10 + i, "box", *(box_q or (1.0, 0))))
        frame.append(kz_driver.tensor(cls, 20 + i, "cls", *(cls_q or (1.0, 0))))
    for i, kpt in enumerate(keypoints):
        frame.append(kz_driver.tensor(kpt, 30 + i, "kpt", *(kpt_quant or (1.0, 0))))
    order = rng.permutation(len(frame))
    frame = [frame[i] for i in order]  # heads and keypoint outputs are matched by size
    doc = document("PoseDetectionYoloV8", OutputNumClasses=num_classes, OutputConfThreshold=threshold,
                   OutputNMSThreshold=iou, MaxDetections=300, OutputYoloRegMax=1 if decoded_boxes else 16)
    got = forward(build_dir, doc, frame)
    want = yolo_expected(boxes, scores, kps, threshold, iou)
    assert len(want) > 5
    assert_json_close(got, want)


def scene_with_people(rng, rows, columns, stride, corners):
    scene = pref.PoseScene(rows, columns, stride)
    for r0, c0 in corners:
        block = [(r0 + i // 4, c0 + i % 4) for i in rng.permutation(20)[:17]]
        scene.add(block, rng.uniform(2.0, 6.0, 17).astype(np.float32))
    return scene


@pytest.mark.parametrize("quantised", [False, True])
def test_pose_detection_finds_the_known_poses(build_dir, quantised):
    rng = np.random.default_rng(31 + quantised)
    stride = 8
    scene = scene_with_people(rng, 33, 33, stride, [(1, 1), (3, 20), (18, 8), (27, 29)])
    heat, shorts, mids = scene.heat[None], scene.shorts[None], scene.mids[None]
    if quantised:
        # Logits as multiples of 0.1 in uint8; offsets (whole pixels) in int32.
        heat = np.round(heat * 10) / 10
        scene.heat[...] = heat[0]
        scene.people = [(cells, np.round(logits * 10) / 10) for cells, logits in scene.people]
        frame = [kz_driver.tensor((heat * 10 + 100).astype(np.uint8), 0, "h", 0.1, 100),
                 kz_driver.tensor(mids.astype(np.int32), 1, "m"), kz_driver.tensor(shorts.astype(np.int32), 2, "s")]
    else:
        frame = [kz_driver.tensor(mids, 1, "m"), kz_driver.tensor(heat, 0, "h"), kz_driver.tensor(shorts, 2, "s")]
    doc = document("PoseDetection", 257, 257, Stride=stride)
    got = forward(build_dir, doc, frame)
    want = scene.expected(257, 257)
    assert len(want) == 4
    assert_json_close(got, want)


def test_bodypix_maps_equal_numpy(build_dir):
    rng = np.random.default_rng(41)
    scene = scene_with_people(rng, 33, 33, 16, [(4, 6)])
    segments = rng.integers(0, 256, (1, 33, 33, 1), dtype=np.uint8)
    parts = rng.normal(0, 3, (1, 33, 33, 24)).astype(np.float32)
    frame = [
        kz_driver.tensor(parts, 4, "float_part_heatmaps"),
        kz_driver.tensor(scene.mids[None], 2, "float_mid_offsets"),
        kz_driver.tensor(np.zeros((1, 33, 33, 34), np.float32), 5, "float_long_offsets"),
        kz_driver.tensor(segments, 3, "float_segments", 0.05, 128),
        kz_driver.tensor(scene.heat[None], 0, "float_heatmaps"),
        kz_driver.tensor(scene.shorts[None], 1, "float_short_offsets"),
    ]
    got = forward(build_dir, document("BodyPix", 513, 513, Stride=16), frame)
    assert len(got) == 2
    assert_json_close(got[0], scene.expected(513, 513))
    want_heat, want_parts = pref.bodypix_maps(segments, parts, (0.05, 128))
    maps = got[1]
    for name, want in (("heatmaps", want_heat), ("bodyparts", want_parts)):
        tensor = maps[name]
        assert tensor["shape"] == list(want.shape)
        assert tensor["type"] == "KZ_FLT"
        values = np.frombuffer(bytes(tensor["data"]["bytes"]), dtype=np.float32).reshape(want.shape)
        np.testing.assert_allclose(values, want, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(want_parts.sum(axis=2), 1.0, atol=1e-6)


def f32(*shape):
    return np.zeros(shape, np.float32)


BAD_INPUT = [
    ("yolov8 pose channel count", document("PoseDetectionYoloV8", OutputNumClasses=1),
     [kz_driver.tensor(f32(1, 55, 100))], "kpt_start_idx + m_num_landmarks * m_output_shape_per_landmark"),
    ("yolov8 pose keypoints shorter than the heads", document("PoseDetectionYoloV8", OutputNumClasses=1),
     [kz_driver.tensor(f32(1, n, c), i) for i, (n, c) in
      enumerate([(6400, 64), (1600, 64), (400, 64), (6400, 1), (1600, 1), (400, 1), (10, 51)])],
     "but head 0 reads 6400 rows of 51"),
    ("pose detection map shorter than the grid", document("PoseDetection", PostProcessorInputs=[0, 1, 2]),
     [kz_driver.tensor(f32(1, 9, 9, 17), 0), kz_driver.tensor(f32(1, 9, 9, 34), 1),
      kz_driver.tensor(f32(1, 9, 8, 64), 2)], "mid offsets map holds 4608 values"),
    ("bodypix of five outputs", document("BodyPix"), [kz_driver.tensor(f32(1, 2, 2, 1), i) for i in range(5)],
     "input.size() == 6"),
]


@pytest.mark.parametrize("name,doc,frame,text", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_malformed_pose_output_is_an_error_result(build_dir, name, doc, frame, text):
    output = kz_driver.run(build_dir, doc, [frame])
    error = output["frames"][0]["error"]
    assert error["kind"] == "KZException", name
    assert text in error["message"]
