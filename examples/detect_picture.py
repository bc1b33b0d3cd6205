#!/usr/bin/python3
"""In-process detection: a JPEG through `Corvex.AsyncRuntime` with a YOLOv8
detection document on the RKNN plug-in; the detections are printed and drawn
on the picture, saved as a PNG.

No NPU is on this machine. The plug-in runs over its stand-in runtime
library, which here REPLAYS a stored output tensor instead of running a
network: detection/yolov8_output.bin, computed once for detection/shapes.jpg
by detection/make_replay.py. Everything after the model is real: the JPEG is
decoded and laid out for the model, and the replayed output is decoded,
thresholded and suppressed by the engine's YOLOv8 post-processing.

Usage: examples/detect_picture.py [JPEG] [PNG]
  (defaults: detection/shapes.jpg, and detections.png in the working directory)
"""

import json
import os
import pathlib
import sys
import threading

from PIL import Image, ImageDraw

import build_tree  # noqa: F401  (puts the build tree's modules on the path)

HERE = pathlib.Path(__file__).resolve().parent / "detection"
DOCUMENT = HERE / "yolov8_shapes.json"
LABELS = ("red square", "green disc", "blue bar")

# The stand-in runtime finds the replayed output beside its model file.
os.environ["KZ_STANDIN_RKNN_MODEL_DIR"] = str(HERE)
# The plug-in learns the NPU's chip from the device tree; this machine has
# none, so it reads the simulated one under detection/simulated_host/.
os.environ["KZ_PLUGIN_SYSROOT"] = str(HERE / "simulated_host")

import Corvex  # noqa: E402


def document_load():
    document = json.loads(DOCUMENT.read_text())
    model = HERE / document["MODEL_PARAMETERS"][0]["ModelPath"]
    if not model.is_file():
        sys.exit(f"The model file {model} named by {DOCUMENT} is missing")
    document["MODEL_PARAMETERS"][0]["ModelPath"] = str(model)
    return document


def picture_load(path, document):
    """The JPEG's bytes, refused with a clear message unless it has the model's input size."""
    if not path.is_file():
        sys.exit(f"The picture {path} is missing")
    want = (document["PRE_PROCESS"][0]["InputW"], document["PRE_PROCESS"][0]["InputH"])
    try:
        image = Image.open(path)
    except (OSError, SyntaxError) as error:  # what PIL raises for a file it cannot read as a picture
        sys.exit(f"{path} is not a picture: {error}")
    with image:
        if image.format != "JPEG":
            sys.exit(f"{path} is not a JPEG picture")
        if image.size != want:
            sys.exit(f"{path} is {image.size[0]}x{image.size[1]} pixels; the model takes {want[0]}x{want[1]} "
                     "(nothing is resized: scale or crop the picture first)")
    return path.read_bytes()


def detections_draw(jpeg, detections, png):
    with Image.open(jpeg) as image:
        canvas = image.convert("RGB")
    draw = ImageDraw.Draw(canvas)
    for detection in detections:
        x0, y0, x1, y1 = detection["bbox"]
        draw.rectangle((x0, y0, x1, y1), outline=(255, 255, 0), width=3)
        draw.text((x0 + 4, y0 + 4), f"{LABELS[detection['category_id']]} {detection['score']:.2f}",
                  fill=(255, 255, 0))
    canvas.save(png, format="PNG")


def main():
    jpeg = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else HERE / "shapes.jpg"
    png = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else pathlib.Path("detections.png")
    document = document_load()
    frame = picture_load(jpeg, document)

    results = []
    done = threading.Event()

    def on_result(result, frame_info, context):
        results.append(result)
        done.set()

    with Corvex.AsyncRuntime(json.dumps(document), on_result) as runtime:
        runtime.predict(frame, jpeg.name)
        runtime.finish()
    (result,) = results
    if isinstance(result, dict) and result.get("success") is False:
        sys.exit(f"Inference failed: {result.get('msg')}")

    print(f"{len(result)} detections in {jpeg.name} (model output replayed by the stand-in runtime):")
    for detection in result:
        x0, y0, x1, y1 = detection["bbox"]
        print(f"  {LABELS[detection['category_id']]:<11} class {detection['category_id']} "
              f"score {detection['score']:.3f} box ({x0:.1f}, {y0:.1f}, {x1:.1f}, {y1:.1f})")
    detections_draw(jpeg, result, png)
    print(f"drawn into {png}")


if __name__ == "__main__":
    main()
