#!/usr/bin/python3
"""JPEG to float32 model input: the image pre-processor against cv2.imdecode +
numpy, one thread each, in the same run on the same files.

  (a) decode + scale 1/255, NHWC
  (b) decode + ImageNet mean/std, NCHW

Usage: bench/image_preprocess_vs_opencv.py [BUILD_DIR]   (default: build)
Needs python3-opencv, python3-pil and python3-numpy (bench only).
"""

import io
import json
import os
import subprocess
import sys
import tempfile

import bench_timing

import cv2
import numpy as np
from PIL import Image

cv2.setNumThreads(1)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
PROGRAM = os.path.join(BUILD, "bench", "bench_image_preprocess")

MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)
SCALE = np.float32(1.0 / 255)


def photo(height, width):
    """A photograph-like image: smooth colour fields with noise, JPEG quality 90."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    planes = [128 + 100 * np.sin(x / 37.0 + y / 53.0), 128 + 90 * np.cos(y / 29.0), x * 255.0 / (width - 1)]
    pixels = np.clip(np.stack(planes, -1) + rng.normal(0, 10, (height, width, 3)), 0, 255).astype(np.uint8)
    stream = io.BytesIO()
    Image.fromarray(pixels).save(stream, format="JPEG", quality=90)
    return stream.getvalue()


def decode_rgb(data):
    image = cv2.imdecode(data, cv2.IMREAD_COLOR)
    return cv2.cvtColor(image, cv2.COLOR_BGR2RGB, dst=image)


def scale_nhwc(data):
    return np.multiply(decode_rgb(data), SCALE, dtype=np.float32)[None]


def mean_std_nchw_float_first(data):
    values = np.multiply(decode_rgb(data), SCALE, dtype=np.float32)
    values -= MEAN
    values *= 1.0 / STD
    return np.ascontiguousarray(values.transpose(2, 0, 1))[None]


FACTOR = (SCALE / STD)[:, None, None]
OFFSET = (MEAN / STD)[:, None, None]


def mean_std_nchw_planes_first(data):
    planes = decode_rgb(data).transpose(2, 0, 1)  # uint8 view, transposed while converting
    values = np.multiply(planes, FACTOR, dtype=np.float32)
    values -= OFFSET
    return values[None]


def cpu_ms(function, data):
    return bench_timing.cpu_ms(function, data, seconds=2.0, min_calls=20)


def main():
    if not os.path.exists(PROGRAM):
        sys.exit("build the benchmarks first: %s is missing" % PROGRAM)
    with tempfile.TemporaryDirectory() as directory:
        files = {}
        for size, (height, width) in (("640x640", (640, 640)), ("1920x1080", (1080, 1920))):
            files[size] = os.path.join(directory, size + ".jpg")
            with open(files[size], "wb") as stream:
                stream.write(photo(height, width))
        env = dict(os.environ, KZ_BENCH_JPEG_640=files["640x640"], KZ_BENCH_JPEG_1080=files["1920x1080"])
        report = subprocess.run([PROGRAM, "--benchmark_format=json", "--benchmark_min_time=2"],
                                env=env, check=True, capture_output=True, text=True).stdout
        ours = {item["name"]: item["cpu_time"] for item in json.loads(report)["benchmarks"]}

        print("one thread; processor milliseconds per frame (JPEG quality 90 -> float32)")
        print("%-28s %9s %9s %7s" % ("case", "engine", "cv2+numpy", "ratio"))
        for size in ("640x640", "1920x1080"):
            data = np.fromfile(files[size], dtype=np.uint8)
            forms = (mean_std_nchw_float_first, mean_std_nchw_planes_first)
            for form in forms[1:]:
                assert np.allclose(form(data), forms[0](data), atol=1e-5)
            numpy_a = cpu_ms(scale_nhwc, data)
            numpy_b = min(cpu_ms(form, data) for form in forms)
            decode_only = cpu_ms(decode_rgb, data)
            for case, numpy_ms in (("a_scale_nhwc", numpy_a), ("b_mean_std_nchw", numpy_b)):
                engine_ms = ours["BM_JpegToFloat/%s_%s" % (case, size)]
                print("%-28s %9.3f %9.3f %6.2fx" % (case + " " + size, engine_ms, numpy_ms, numpy_ms / engine_ms))
            print("%-28s %9s %9.3f" % ("  (cv2 decode + RGB alone)", "", decode_only))


if __name__ == "__main__":
    main()
