"""Fixture post-processing script whose frame is one long C call that holds
the interpreter lock: before it starts, it writes the worker's process id
to the file named by the document's POST_PROCESS "Marker"."""

import os


class PostProcessor:
    def __init__(self, config):
        self.marker = config["POST_PROCESS"][0]["Marker"]

    def forward(self, tensors, details):
        with open(self.marker + ".part", "w") as marker:
            marker.write(str(os.getpid()))
        os.rename(self.marker + ".part", self.marker)
        return sum(range(10**11))  # many minutes inside one call
