"""Runs the program named by its arguments with SIGINT at its default action
and unblocked, whatever this process inherited: a parent that ignores or
blocks SIGINT (a job started with "&" from a script, some CI runners and
service managers) passes that on, and Python then never turns Ctrl-C into
KeyboardInterrupt. Exec keeps both settings."""

import os
import signal
import sys

signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
os.execv(sys.argv[1], sys.argv[1:])
