"""Fixture post-processing script that misbehaves on request: the first
element of the first tensor (int32) selects what a frame does."""

import os
import signal
import time

import numpy as np

SERVE, SLEEP, HOG_MEMORY, RAISE, DIE_ONCE, GARBAGE, NO_RV, DIE_ALWAYS, DEEP = range(9)


class PostProcessor:
    def __init__(self, config):
        self.marker = config["POST_PROCESS"][0].get("ScriptMarker", "")

    def forward(self, tensors, details):
        mode = int(tensors[0].flat[0])
        if mode == SLEEP:
            time.sleep(60)
        elif mode == HOG_MEMORY:
            hog = np.ones(1 << 33, dtype=np.uint8)  # 8 GiB, far above any limit the tests set
            return int(hog[-1])
        elif mode == RAISE:
            raise ValueError("the script gave up on purpose")
        elif mode == DIE_ONCE:
            # Killed mid-frame the first time; the resent frame is served.
            if not os.path.exists(self.marker):
                open(self.marker, "w").close()
                os.kill(os.getpid(), signal.SIGKILL)
        elif mode == DIE_ALWAYS:
            os.kill(os.getpid(), signal.SIGKILL)
        elif mode == GARBAGE:
            return "send-garbage"
        elif mode == NO_RV:
            return "send-no-rv"
        elif mode == DEEP:
            return "send-deep"
        return {"served": mode, "pid": os.getpid()}
