"""Another local user's program for the tests of what such a user can do to
the objects the engine shares: does MODE to each PATH and prints "done".

Modes: truncate (to nothing), grow (to 1 MiB), ones (40 bytes of 0xFF),
random (40 random bytes), held (a robust mutex image owned by thread 1),
hold (an exclusive flock on each object, kept until the program is killed),
link (hard-links the first PATH, made for every user when missing, as
each further PATH), rename-at-open (makes the first PATH a file every
user may read and write, and the second one only they may read, prints
"ready", and the moment a program opens the first, renames it over the
second and prints "renamed"), rename-held (makes each PATH a file every
user may read and write and holds an flock on it, prints "ready", and once a
line arrives on its standard input renames, every 5 ms, a fresh file of its
own, already held, over each PATH, letting the old one go, 100 times; prints
"renamed <count>", and once another line arrives lets go of them all and
prints "done") and rename-loop (makes each PATH as rename-held does, holding
none, prints "ready", and once a line arrives puts two files of its own by
turns at each PATH, a process for each, as fast as it can, until another
line arrives; prints "done"), and refuse-<what> (makes each PATH as
rename-loop does, prints "ready", and once a line arrives puts at the second
PATH something an engine refuses to open: twin, a hard link of the first;
private, a file only they may read; link, a symbolic link; fifo, a FIFO;
prints "refused", and once another line arrives renames a fresh file of
their own, every user may read and write, over it and prints "mended").

Usage: shared_objects_spoiler.py MODE PATH...
"""

import ctypes
import fcntl
import os
import signal
import struct
import sys
import time

IN_OPEN = 0x20
RENAME_ROUNDS = 100
FRESH = "/dev/shm/kz_spoiler_fresh"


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


def link(source, names):
    if not os.path.exists(source):
        descriptor = os.open(source, os.O_RDONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666)
        os.fchmod(descriptor, 0o666)
        os.close(descriptor)
    for name in names:
        os.link(source, name)


def make(path, mode):
    descriptor = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    os.fchmod(descriptor, mode)
    os.close(descriptor)


def made_held(path):
    make(path, 0o666)
    descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    fcntl.flock(descriptor, fcntl.LOCK_EX)
    return descriptor


def rename_held(paths):
    held = {path: made_held(path) for path in paths}
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(RENAME_ROUNDS):
        for path in paths:
            fresh = made_held(FRESH)
            os.rename(FRESH, path)
            os.close(held[path])  # a waiter on the old file wakes to find the name elsewhere
            held[path] = fresh
        time.sleep(0.005)
    # Then, at each name in turn, something the engine refuses to open is
    # renamed over it and the file it waits on let go: a private file, a link,
    # a FIFO, another device's object. Each must make the wait go on, as a
    # change of name does, until a usable held file is back.
    for index, path in enumerate(paths):
        twin = paths[(index + 1) % len(paths)]
        for refused in ("private", "link", "fifo", "twin"):
            if refused == "private":
                make(FRESH, 0o600)
            elif refused == "link":
                os.symlink(twin, FRESH)
            elif refused == "fifo":
                os.mkfifo(FRESH, 0o666)
            else:
                os.link(twin, FRESH)
            os.rename(FRESH, path)
            os.close(held[path])
            time.sleep(0.2)  # the engine takes the old file and finds the name refused
            held[path] = made_held(FRESH)
            os.rename(FRESH, path)
    print("renamed %d" % (RENAME_ROUNDS * len(paths)), flush=True)
    sys.stdin.readline()
    for descriptor in held.values():
        os.close(descriptor)
    print("done", flush=True)


def alternate(path):
    """Puts two files of its own by turns at path, forever: a change every
    two system calls (a link of the other file, renamed over path)."""
    keep = [path + ".kz_spoiler_a", path + ".kz_spoiler_b"]
    for name in keep:
        make(name, 0o666)
    fresh = path + ".kz_spoiler_fresh"
    while True:
        for name in keep:
            os.link(name, fresh)
            os.rename(fresh, path)


def rename_loop(paths):
    for path in paths:
        make(path, 0o666)
    ready_read, ready_write = os.pipe()
    children = []
    for path in paths:
        child = os.fork()
        if child == 0:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            sys.stdin.close()
            os.read(ready_read, 1)  # starts with the others, once told
            alternate(path)
        children.append(child)
    print("ready", flush=True)
    sys.stdin.readline()
    os.write(ready_write, b"x" * len(children))
    sys.stdin.readline()
    for child in children:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    for path in paths:
        for suffix in (".kz_spoiler_a", ".kz_spoiler_b", ".kz_spoiler_fresh"):
            if os.path.lexists(path + suffix):
                os.unlink(path + suffix)
    print("done", flush=True)


def refuse(what, paths):
    for path in paths:
        make(path, 0o666)
    print("ready", flush=True)
    sys.stdin.readline()
    if what == "twin":
        os.link(paths[0], FRESH)
    elif what == "private":
        make(FRESH, 0o600)
    elif what == "link":
        os.symlink(paths[0], FRESH)
    elif what == "fifo":
        os.mkfifo(FRESH, 0o666)
    else:
        sys.exit("unknown refusal %r" % what)
    os.rename(FRESH, paths[1])
    print("refused", flush=True)
    sys.stdin.readline()
    make(FRESH, 0o666)
    os.rename(FRESH, paths[1])
    print("mended", flush=True)


def rename_at_open(source, target):
    make(source, 0o666)
    make(target, 0o600)
    libc = ctypes.CDLL(None, use_errno=True)
    watch = libc.inotify_init1(0)
    if watch < 0 or libc.inotify_add_watch(watch, source.encode(), IN_OPEN) < 0:
        sys.exit("inotify: %s" % os.strerror(ctypes.get_errno()))
    print("ready", flush=True)
    os.read(watch, 4096)
    os.rename(source, target)
    print("renamed", flush=True)


def main():
    mode, paths = sys.argv[1], sys.argv[2:]
    if mode == "rename-at-open":
        rename_at_open(*paths)
        return 0
    if mode == "rename-held":
        rename_held(paths)
        return 0
    if mode == "rename-loop":
        rename_loop(paths)
        return 0
    if mode.startswith("refuse-"):
        refuse(mode[len("refuse-"):], paths)
        return 0
    if mode == "link":
        link(paths[0], paths[1:])
        print("done", flush=True)
        return 0
    kept = [spoil(mode, path) for path in paths]
    print("done", flush=True)
    if mode == "hold":
        while kept:
            time.sleep(60)
    return 0


if __name__ == "__main__":
    sys.exit(main())
