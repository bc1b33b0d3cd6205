"""Fixture post-processing script that leaves a file behind when it is loaded."""

import os

open(os.environ["KZ_TEST_IMPORT_MARKER"], "w").close()


class PostProcessor:
    def __init__(self, config):
        pass

    def forward(self, tensors, details):
        return len(tensors)
