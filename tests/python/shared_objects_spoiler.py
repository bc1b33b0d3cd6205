"""Another local user's program for the tests of what such a user can do to
the objects the engine shares: does MODE to each PATH and prints "done".

Modes: truncate (to nothing), grow (to 1 MiB), ones (40 bytes of 0xFF),
random (40 random bytes), held (a robust mutex image owned by thread 1), and
hold (an exclusive flock on each object, kept until the program is killed).

Usage: shared_objects_spoiler.py MODE PATH...
"""

import fcntl
import os
import struct
import sys
import time


def spoil(mode, path):
    if mode == "hold":
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        return descriptor
    descriptor = os.open(path, os.O_RDWR | os.O_NOFOLLOW)
    if mode == "truncate":
        os.ftruncate(descriptor, 0)
    elif mode == "grow":
        os.ftruncate(descriptor, 1 << 20)
    elif mode == "ones":
        os.pwrite(descriptor, b"\xff" * 40, 0)
    elif mode == "random":
        os.pwrite(descriptor, os.urandom(40), 0)
    elif mode == "held":
        # lock word (owner thread 1), count, owner, users, kind (robust, process-shared)
        os.pwrite(descriptor, struct.pack("=iIiIi", 1, 0, 1, 1, 0x90).ljust(40, b"\0"), 0)
    else:
        sys.exit("unknown mode %r" % mode)
    os.close(descriptor)
    return None


def main():
    mode, paths = sys.argv[1], sys.argv[2:]
    kept = [spoil(mode, path) for path in paths]
    print("done", flush=True)
    if mode == "hold":
        while kept:
            time.sleep(60)
    return 0


if __name__ == "__main__":
    sys.exit(main())
