"""Fails when any process still runs one of the worker scripts of this test
area (the real worker beside the test binary or a fixture worker)."""

import os
import sys

needles = [needle.encode() for needle in sys.argv[1:]]
left = []
for entry in os.listdir("/proc"):
    if not entry.isdigit() or int(entry) == os.getpid():
        continue
    try:
        with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
            words = cmdline.read().split(b"\0")
    except OSError:
        continue
    if any(needle in word for word in words for needle in needles):
        left.append((entry, b" ".join(words).decode(errors="replace")))
for pid, command in left:
    print("worker process left: %s %s" % (pid, command))
sys.exit(1 if left else 0)
