"""The Python examples in examples/, each run as a user runs it: a separate
interpreter against this build tree, its printed output checked against
references computed here."""

import json
import os
import pathlib
import re
import shutil
import socket
import subprocess

import numpy as np
import pytest

from conftest import BUILD_DIR, REPO_ROOT

EXAMPLES = REPO_ROOT / "examples"


def run_example(name, *arguments, timeout=120):
    environment = dict(os.environ, KZ_BUILD_DIR=str(BUILD_DIR))
    return subprocess.run(["/usr/bin/python3", str(EXAMPLES / name), *map(str, arguments)],
                          env=environment, capture_output=True, text=True, timeout=timeout)


# ---------------------------------------------------------------- served inference

def test_served_stream_gets_every_frame_in_order_over_both_protocols(tmp_path):
    frames = 250
    results_file = tmp_path / "results.json"
    run = run_example("serve_and_stream.py", "--frames", frames, "--results", results_file)
    assert run.returncode == 0, run.stdout + run.stderr
    received = json.loads(results_file.read_text())
    expected = [[{"frame": index}, f"frame {index}"] for index in range(frames)]
    for protocol, address in (("asio", r"127\.0\.0\.1:\d+"), ("http", r"http://127\.0\.0\.1:\d+")):
        assert received[protocol] == expected
        assert re.search(rf"(?m)^{protocol}: server at {address} serves: echo$", run.stdout), run.stdout
        assert re.search(rf"(?m)^{protocol}: {frames} of {frames} results in [0-9.]+ s \(\d+ frames/s\), "
                         r"in frame order: yes$", run.stdout), run.stdout
        assert f'{protocol}: last result: {{"frame": {frames - 1}}} (frame {frames - 1})' in run.stdout


def test_a_port_in_use_is_reported_by_number():
    with socket.socket() as occupant:
        occupant.bind(("127.0.0.1", 0))
        occupant.listen()
        port = occupant.getsockname()[1]
        run = run_example("serve_and_stream.py", "--port", port, "--frames", 5)
    assert run.returncode != 0
    assert f"asio: the server did not start on port {port} (in use by another program?)" in run.stderr


# ---------------------------------------------------------------- Python post-processing

def stand_in_output(frame):
    """The simulated device's float output: element j is ((x[j] + j) mod 256) / 2."""
    indices = np.arange(frame.size)
    return ((frame.astype(np.int64) + indices) % 256).astype(np.float32) / 2


def test_python_post_processing_summarises_each_frame_output():
    run = run_example("python_postprocess.py")
    assert run.returncode == 0, run.stdout + run.stderr
    lines = [line for line in run.stdout.splitlines() if line.startswith("frame ")]
    frames = [np.arange(16, dtype=np.uint8) * step for step in (1, 3, 9)]
    assert len(lines) == len(frames), run.stdout
    for index, (line, frame) in enumerate(zip(lines, frames)):
        label, _, text = line.partition(": ")
        assert label == f"frame {index}"
        summary = json.loads(text)
        output = stand_in_output(frame)
        assert summary["device"] == "NSOC_V2"
        assert summary["shape"] == [16]
        assert summary["min"] == pytest.approx(float(output.min()))
        assert summary["max"] == pytest.approx(float(output.max()))
        assert summary["mean"] == pytest.approx(float(output.mean()))


@pytest.mark.parametrize("missing, message", [
    ("frame_stats.fbz", r"ModelPath of .*frame_stats\.json names .*frame_stats\.fbz, which is missing"),
    ("frame_stats.py", r"PythonFile of .*frame_stats\.json names .*frame_stats\.py, which is missing"),
    ("frame_stats.json", r"The model-parameter document .*frame_stats\.json is missing"),
])
def test_a_missing_file_of_the_model_is_named(tmp_path, missing, message):
    model = tmp_path / "model"
    shutil.copytree(EXAMPLES / "python_postprocess" / "frame_stats", model)
    (model / missing).unlink()
    run = run_example("python_postprocess.py", model / "frame_stats.json")
    assert run.returncode != 0
    assert re.search(message, run.stderr), run.stderr


# ---------------------------------------------------------------- in-process detection

DETECTION = EXAMPLES / "detection"
DETECTION_LINE = re.compile(r"^  .+ class (\d+) score ([0-9.]+) box \(([-0-9.]+), ([-0-9.]+), ([-0-9.]+), ([-0-9.]+)\)$")


def reference_detections():
    """The stored output decoded and suppressed in numpy/OpenCV: (class, score, x0, y0, x1, y1)."""
    import yolo_reference as ref

    output = np.fromfile(DETECTION / "yolov8_output.bin", dtype=np.float32).reshape(1, 7, -1)
    boxes, scores = ref.decode_concatenated(output, 3, 0.5, 320, 320)
    kept = ref.opencv_fast(boxes.astype(np.float32), scores.astype(np.float32), 0.5, 0.5, 20)
    return [(cls, score, *np.clip(boxes[index][[1, 0, 3, 2]], 0, 320)) for index, cls, score in kept]


def test_detections_equal_numpy_decoding_and_are_drawn(tmp_path):
    png = tmp_path / "drawn.png"
    run = run_example("detect_picture.py", DETECTION / "shapes.jpg", png)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "replayed" in run.stdout
    got = [tuple(float(v) for v in match.groups())
           for match in map(DETECTION_LINE.match, run.stdout.splitlines()) if match]
    want = reference_detections()
    assert len(want) > 0 and len(got) == len(want), run.stdout
    for (cls, score, *box), (want_cls, want_score, *want_box) in zip(got, want):
        assert cls == want_cls
        assert score == pytest.approx(want_score, abs=5e-4)
        np.testing.assert_allclose(box, want_box, atol=0.05)

    from PIL import Image
    drawn = np.asarray(Image.open(png).convert("RGB")).astype(int)
    plain = np.asarray(Image.open(DETECTION / "shapes.jpg").convert("RGB")).astype(int)
    assert drawn.shape == plain.shape
    yellow = (drawn[..., 0] > 200) & (drawn[..., 1] > 200) & (drawn[..., 2] < 80)
    for _, _, x0, y0, x1, y1 in want:
        # The middle of each edge of a reference box is painted.
        for x, y in (((x0 + x1) / 2, y0), ((x0 + x1) / 2, y1), (x0, (y0 + y1) / 2), (x1, (y0 + y1) / 2)):
            row, column = int(round(y)), int(round(x))
            assert yellow[max(row - 2, 0):row + 2, max(column - 2, 0):column + 2].any(), (x, y)


def test_a_picture_of_another_size_is_refused_with_both_sizes(tmp_path):
    from PIL import Image

    jpeg = tmp_path / "wide.jpg"
    Image.new("RGB", (640, 320), (90, 90, 90)).save(jpeg, format="JPEG")
    run = run_example("detect_picture.py", jpeg, tmp_path / "out.png")
    assert run.returncode != 0
    assert "is 640x320 pixels; the model takes 320x320" in run.stderr
    assert not (tmp_path / "out.png").exists()


@pytest.mark.parametrize("content, message", [
    (None, "The picture {path} is missing"),
    (b"not a picture at all", "{path} is not a picture: "),
    ("png", "{path} is not a JPEG picture"),
])
def test_a_picture_that_cannot_be_used_is_named(tmp_path, content, message):
    from PIL import Image

    path = tmp_path / "given.jpg"
    if content == "png":
        Image.new("RGB", (320, 320)).save(path, format="PNG")
    elif content is not None:
        path.write_bytes(content)
    run = run_example("detect_picture.py", path, tmp_path / "out.png")
    assert run.returncode != 0
    assert message.format(path=path) in run.stderr
    assert not (tmp_path / "out.png").exists()


# ---------------------------------------------------------------- installed layout

def test_an_install_prefix_holds_modules_plugins_and_worker_that_python_finds(tmp_path):
    prefix = tmp_path / "prefix"
    install = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)],
                             capture_output=True, text=True, timeout=120)
    assert install.returncode == 0, install.stdout + install.stderr
    (module_dir,) = {path.parent for path in prefix.rglob("Corvex*.so")}
    assert (module_dir / "pproc_worker.py").is_file()
    probe = (
        "import json, Corvex, Tessaro\n"
        "print(json.dumps({'corvex': Corvex.__file__, 'tessaro': Tessaro.__file__,"
        " 'devices': sorted(Corvex.system_info()['Devices'])}))\n")
    environment = dict(os.environ, PYTHONPATH=str(module_dir),
                       KZ_STANDIN_AKIDA_SCENARIO=json.dumps({"devices": [{"hw_version": [188, 0, 0, 2],
                                                                          "desc": "installed"}]}),
                       KZ_PLUGIN_SYSROOT=str(DETECTION / "simulated_host"))
    # Run from elsewhere, so that nothing of the build tree or the sources is found by accident.
    run = subprocess.run(["/usr/bin/python3", "-c", probe], cwd=tmp_path, env=environment,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    found = json.loads(run.stdout.splitlines()[-1])
    assert pathlib.Path(found["corvex"]).parent == module_dir
    assert pathlib.Path(found["tessaro"]).parent == module_dir
    # The plug-ins beside Corvex were loaded, each over its stand-in installed with it.
    assert {"AKIDA/NSOC_V2", "RKNN/RK3588"} <= set(found["devices"]), found
