"""Fixture post-processing script with state: each result counts the frames
this instance has seen, with the worker's process id and its parent's."""

import os


class PostProcessor:
    def __init__(self, config):
        self.frames = 0

    def forward(self, tensors, details):
        self.frames += 1
        return {"count": self.frames, "pid": os.getpid(), "ppid": os.getppid()}
