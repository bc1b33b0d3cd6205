#!/usr/bin/python3
"""Makes the picture and the replayed model output of examples/detect_picture.py.

Run once; its products are kept in the repository beside it:
  shapes.jpg          a 320x320 picture of three coloured shapes on a grey ground
  yolov8_output.bin   the raw float32 output a YOLOv8 detector of those three
                      classes gives for that picture: [1, 4 + 3, 2100], per
                      candidate its box centre, width and height in pixels,
                      then one score per class

No trained network is involved: the shapes are found by their colour in the
decoded JPEG, and every shape is written as a few candidates (the best one and
weaker, shifted copies, as a detector gives them), so that the engine's
decoding and suppression have real work to do.

Usage: examples/detection/make_replay.py
"""

import io
import pathlib

import numpy as np
from PIL import Image, ImageDraw

HERE = pathlib.Path(__file__).resolve().parent
SIZE = 320
CANDIDATES = (SIZE // 8) ** 2 + (SIZE // 16) ** 2 + (SIZE // 32) ** 2
CLASSES = ("red square", "green disc", "blue bar")
COLOURS = ((220, 40, 40), (40, 190, 60), (40, 70, 220))
GROUND = (128, 128, 128)


def picture():
    image = Image.new("RGB", (SIZE, SIZE), GROUND)
    draw = ImageDraw.Draw(image)
    draw.rectangle((30, 40, 130, 140), fill=COLOURS[0])
    draw.ellipse((180, 30, 290, 140), fill=COLOURS[1])
    draw.rectangle((60, 200, 280, 260), fill=COLOURS[2])
    return image


def shape_boxes(pixels):
    """Per class, the bounding box (x0, y0, x1, y1) of the pixels near its colour."""
    boxes = []
    for colour in COLOURS:
        near = (np.abs(pixels.astype(int) - colour).sum(axis=2) < 90)
        rows, columns = np.nonzero(near)
        boxes.append((columns.min(), rows.min(), columns.max() + 1, rows.max() + 1))
    return boxes


def output_tensor(boxes):
    data = np.zeros((1, 4 + len(CLASSES), CANDIDATES), dtype=np.float32)
    rng = np.random.default_rng(7)
    data[0, 4:] = rng.uniform(0.0, 0.1, (len(CLASSES), CANDIDATES))  # background noise
    column = 100
    for cls, (x0, y0, x1, y1) in enumerate(boxes):
        for shift, score in ((0, 0.92 - 0.05 * cls), (4, 0.71), (-5, 0.55)):
            data[0, :4, column] = ((x0 + x1) / 2 + shift, (y0 + y1) / 2 - shift, x1 - x0, y1 - y0)
            data[0, 4 + cls, column] = score
            column += 137
    return data


def main():
    encoded = io.BytesIO()
    picture().save(encoded, format="JPEG", quality=92)
    (HERE / "shapes.jpg").write_bytes(encoded.getvalue())
    # The boxes come from the JPEG as the engine will decode it, not from the drawing.
    pixels = np.asarray(Image.open(io.BytesIO(encoded.getvalue())).convert("RGB"))
    boxes = shape_boxes(pixels)
    output_tensor(boxes).tofile(HERE / "yolov8_output.bin")
    for name, box in zip(CLASSES, boxes):
        print(f"{name}: {box}")


if __name__ == "__main__":
    main()
