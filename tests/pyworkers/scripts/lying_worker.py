"""Fixture worker that lies: it reports its port as bound without binding
it (another program listens there) and then waits to be ended."""

import os
import sys
import time

report = os.environ.get("KZ_PPROC_REPORT_FD")
if report:
    port = sys.argv[sys.argv.index("--port_id") + 1]
    os.write(int(report), ("port %s\n" % port).encode())
    os.close(int(report))
time.sleep(60)
