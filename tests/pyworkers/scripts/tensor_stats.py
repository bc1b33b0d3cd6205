"""Fixture post-processing script: statistics of every tensor, computed with
numpy, and the worker process that computed them."""

import os

import numpy as np


class PostProcessor:
    def __init__(self, config):
        self.factor = float(config["POST_PROCESS"][0].get("ScriptFactor", 1.0))
        self.calls = 0

    def forward(self, tensors, details):
        self.calls += 1
        return {
            "pid": os.getpid(),
            "calls": self.calls,
            "dtypes": [str(tensor.dtype) for tensor in tensors],
            "shapes": [list(tensor.shape) for tensor in tensors],
            "scaled_sums": [float(tensor.astype(np.float64).sum()) * self.factor for tensor in tensors],
            "row_max": [tensor.max(axis=-1).astype(np.float64).tolist() for tensor in tensors],
            "names": [detail["name"] for detail in details],
            "indices": [detail["index"] for detail in details],
        }
