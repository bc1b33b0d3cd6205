#!/usr/bin/python3
"""Post-processing written in Python.

The document python_postprocess/frame_stats/frame_stats.json names in its
POST_PROCESS section the script frame_stats.py shipped beside it. The script
runs in worker processes the engine starts: its class `PostProcessor` gets
the model's output tensors as numpy arrays and returns any JSON-like value,
which becomes the frame's result.

No accelerator is on this machine: the model runs on the Akida plug-in over
its stand-in library, which simulates one device (the scenario below) and
computes each output element j from the input as (x[j] + j) mod 256, halved
for a float output.

Usage: examples/python_postprocess.py [DOCUMENT]   (default: the document above)
"""

import json
import os
import pathlib
import sys
import threading

import numpy as np

import build_tree  # noqa: F401  (puts the build tree's modules on the path)

# One simulated Akida device for the stand-in library; set before the engine loads it.
os.environ.setdefault("KZ_STANDIN_AKIDA_SCENARIO", json.dumps({"devices": [{"hw_version": [188, 0, 0, 2], "desc": "simulated"}]}))

import Corvex  # noqa: E402

DOCUMENT = pathlib.Path(__file__).resolve().parent / "python_postprocess" / "frame_stats" / "frame_stats.json"
FRAMES = [np.arange(16, dtype=np.uint8) * step for step in (1, 3, 9)]


def document_load(path):
    """The document, with the files it names beside it made absolute paths: a
    relative one would be taken from the working directory."""
    document = json.loads(path.read_text())
    named = [(section, "ModelPath") for section in document["MODEL_PARAMETERS"]]
    named += [(section, "PythonFile") for section in document["POST_PROCESS"]]
    for section, key in named:
        file = path.parent / section[key]
        if not file.is_file():
            sys.exit(f"{key} of {path} names {file}, which is missing")
        section[key] = str(file)
    return json.dumps(document)


def main():
    results = []
    lock = threading.Lock()

    def on_result(result, frame_info, context):
        with lock:
            results.append((frame_info, result))

    document = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else DOCUMENT
    if not document.is_file():
        sys.exit(f"The model-parameter document {document} is missing")
    with Corvex.AsyncRuntime(document_load(document), on_result) as runtime:
        for index, frame in enumerate(FRAMES):
            runtime.predict(frame, f"frame {index}")
        runtime.finish()

    failed = [result for _, result in results if isinstance(result, dict) and result.get("success") is False]
    for frame_info, result in results:
        print(f"{frame_info}: {json.dumps(result, sort_keys=True)}")
    if failed or len(results) != len(FRAMES):
        print(f"{len(results)} of {len(FRAMES)} results, {len(failed)} failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
