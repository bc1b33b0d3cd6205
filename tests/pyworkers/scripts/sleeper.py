"""Fixture post-processing script whose frame sleeps for as many seconds as
the first element of its first tensor says; each result counts the frames
this instance has seen."""

import time


class PostProcessor:
    def __init__(self, config):
        self.frames = 0

    def forward(self, tensors, details):
        self.frames += 1
        time.sleep(float(tensors[0].flat[0]))
        return {"count": self.frames}
