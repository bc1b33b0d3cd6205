#!/usr/bin/python3
"""Whisper-style log-mel of 30 s of 16 kHz float audio (N 1, C 1, H 80, W 3000,
NCHW): the audio pre-processor against a vectorised numpy version of the same
formulas, one thread each, in the same run on the same waveform; the values
must agree within 1e-3.

Usage: bench/audio_preprocess_vs_numpy.py [BUILD_DIR]   (default: build)
Needs python3-numpy (bench only).
"""

import json
import os
import subprocess
import sys
import tempfile

import bench_timing

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
PROGRAM = os.path.join(BUILD, "bench", "bench_audio_preprocess")
RATE, N, HOP, MELS, FRAMES = 16000, 400, 160, 80, 3000


def slaney_bank():
    f_sp, log_step = 200.0 / 3, np.log(6.4) / 27.0
    mels = np.linspace(0.0, 15.0 + np.log(8.0) / log_step, MELS + 2)
    edges = np.where(mels < 15.0, mels * f_sp, 1000.0 * np.exp((mels - 15.0) * log_step))
    bin_hz = np.arange(N // 2 + 1) * RATE / N
    lower, centre, upper = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    rising = (bin_hz - lower) / (centre - lower)
    falling = (upper - bin_hz) / (upper - centre)
    bank = np.maximum(0.0, np.minimum(rising, falling)) * (2.0 / (upper - lower))
    return bank.astype(np.float32)


BANK = slaney_bank()
WINDOW = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N) / (N + 1))).astype(np.float32)


def numpy_log_mel(x):
    padded = np.pad(x, N // 2, mode="reflect")
    frames = np.lib.stride_tricks.sliding_window_view(padded, N)[::HOP][:FRAMES]
    spectrum = np.fft.rfft(frames * WINDOW, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32)
    values = np.log10(np.maximum(BANK @ power.T, 1e-10))  # [mel, time]: NCHW order
    return (np.maximum(values, values.max() - 8.0) + 4.0) / 4.0


def cpu_ms(function, data):
    return bench_timing.cpu_ms(function, data, seconds=3.0, min_calls=10)


def main():
    if not os.path.exists(PROGRAM):
        sys.exit("build the benchmarks first: %s is missing" % PROGRAM)
    rng = np.random.default_rng(7)
    t = np.arange(30 * RATE) / RATE
    x = (0.4 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 3000 * t) + rng.normal(0, 0.05, t.size))
    x = x.astype(np.float32)
    with tempfile.TemporaryDirectory() as directory:
        wave, values = os.path.join(directory, "wave.f32"), os.path.join(directory, "values.f32")
        x.tofile(wave)
        env = dict(os.environ, KZ_BENCH_AUDIO=wave, KZ_BENCH_AUDIO_OUT=values)
        report = subprocess.run([PROGRAM, "--benchmark_format=json", "--benchmark_min_time=3"],
                                env=env, check=True, capture_output=True, text=True).stdout
        engine_ms = json.loads(report)["benchmarks"][0]["cpu_time"]
        ours = np.fromfile(values, dtype=np.float32).reshape(MELS, FRAMES)
    reference = numpy_log_mel(x)
    difference = float(np.max(np.abs(ours - reference)))
    numpy_ms = cpu_ms(numpy_log_mel, x)
    print("one thread; processor milliseconds per 30 s waveform (float32 -> 80 x 3000 log-mel, NCHW)")
    print("%-10s %9s %9s %7s %12s" % ("case", "engine", "numpy", "ratio", "max |diff|"))
    print("%-10s %9.2f %9.2f %6.2fx %12.2e" % ("whisper", engine_ms, numpy_ms, numpy_ms / engine_ms, difference))
    if difference > 1e-3:
        sys.exit("values differ from numpy by more than 1e-3")


if __name__ == "__main__":
    main()
