"""Runs the test-only post-processing driver: a model-parameter document and
frames of numpy tensors go in as MessagePack, the result comes back as JSON."""

import json
import os
import pathlib
import subprocess

import msgpack
import numpy as np

_TYPE_NAMES = {
    np.dtype(np.float32): "KZ_FLT",
    np.dtype(np.uint8): "KZ_UINT8",
    np.dtype(np.int8): "KZ_INT8",
    np.dtype(np.uint16): "KZ_UINT16",
    np.dtype(np.int16): "KZ_INT16",
    np.dtype(np.int32): "KZ_INT32",
    np.dtype(np.int64): "KZ_INT64",
    np.dtype(np.float64): "KZ_DBL",
    np.dtype(np.uint32): "KZ_UINT32",
    np.dtype(np.uint64): "KZ_UINT64",
}


def driver_path(build_dir):
    path = pathlib.Path(build_dir) / "tests" / "postprocess_driver" / "kz_postprocess_driver"
    if not path.exists():
        raise FileNotFoundError(f"{path} is missing; build the project first")
    return path


def tensor(array, tensor_id=0, name="", scale=1.0, zero=0):
    """The JSON form of a tensor that the driver reads (per-tensor quantisation)."""
    array = np.ascontiguousarray(array)
    return {
        "id": tensor_id,
        "name": name,
        "shape": list(array.shape),
        "type": _TYPE_NAMES[array.dtype],
        "quantization": {"axis": -1, "scale": [float(scale)], "zero": [int(zero)]},
        "data": array.tobytes(),
    }


def array_of(serialised):
    """The numpy array of a tensor that a result holds in its JSON form (the
    driver prints binary data as {"bytes": [...], "subtype": ...})."""
    data = serialised["data"]
    raw = bytes(data["bytes"] if isinstance(data, dict) else data)
    dtype = next(dtype for dtype, name in _TYPE_NAMES.items() if name == serialised["type"])
    return np.frombuffer(raw, dtype=dtype).reshape(serialised["shape"])


def run(build_dir, document, frames, operation="forward", repeat=1):
    """Runs the driver; returns its decoded JSON output."""
    payload = msgpack.packb(
        {"document": document, "frames": frames, "operation": operation, "repeat": repeat},
        use_bin_type=True,
    )
    completed = subprocess.run(
        [str(driver_path(build_dir))],
        input=payload,
        capture_output=True,
        check=False,
        env=dict(os.environ),
    )
    if completed.returncode != 0:
        raise RuntimeError(
            f"driver exited with {completed.returncode}: {completed.stderr.decode(errors='replace')}"
        )
    # The result is the last line: soft assertions may print their notes before it.
    lines = completed.stdout.decode(errors="replace").strip().splitlines()
    return json.loads(lines[-1] if lines else "")


def frame_results(output):
    """The per-frame results; raises when the post-processor or a frame failed."""
    if "error" in output:
        raise RuntimeError(output["error"]["message"])
    results = []
    for frame in output["frames"]:
        if "error" in frame:
            raise RuntimeError(frame["error"]["message"])
        results.append(frame["result"])
    return results


def decoded(build_dir, document, frame):
    """The candidate boxes and scores the "decode" operation gives for one frame, before suppression."""
    (result,) = frame_results(run(build_dir, document, [frame], operation="decode"))
    return np.array(result["boxes"], dtype=np.float64).reshape(-1, 4), np.array(result["scores"], dtype=np.float64)


def assert_candidates_equal(got, want):
    """Decoded candidates equal a reference's (boxes, scores), which must hold some."""
    boxes, scores = got
    want_boxes, want_scores = want
    assert len(want_boxes) > 0, "the case must decode some boxes"
    assert boxes.shape == want_boxes.shape
    np.testing.assert_allclose(boxes, want_boxes, rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(scores, want_scores.reshape(scores.shape), rtol=1e-5, atol=1e-4)
