"""Fixture worker that lies: it reports a port as bound without binding it
(another program listens there) and then waits to be ended. The port is
KZ_TEST_CLAIMED_PORT when set (also when asked for any port), else the one
it was asked for."""

import os
import sys
import time

report = os.environ.get("KZ_TEST_CLAIMED_PORT") or sys.argv[sys.argv.index("--port_id") + 1]
descriptor = os.environ.get("KZ_PPROC_REPORT_FD")
if descriptor:
    os.write(int(descriptor), ("port %s\n" % report).encode())
    os.close(int(descriptor))
time.sleep(60)
