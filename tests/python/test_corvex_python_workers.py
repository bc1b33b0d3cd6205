"""Python post-processing from a Python program: the workers run the
program's own interpreter, not the python3 that comes first on PATH."""

import json
import os
import subprocess
import sys

PROGRAM = """
import json, sys
import numpy as np
import Corvex
document = {"POST_PROCESS": [{"PythonFile": sys.argv[1]}]}
result = Corvex.Postprocess(Corvex.ModelParams(json.dumps(document))).forward(np.zeros(2, np.float32))
print(json.dumps(result))
"""

SCRIPT = """
import sys

class PostProcessor:
    def __init__(self, config):
        pass

    def forward(self, tensors, details):
        return {"executable": sys.executable}
"""


def test_workers_run_the_interpreter_of_the_program(build_dir, tmp_path):
    # The python3 first on PATH lacks the worker's modules (it runs without
    # the site packages) and notes each run.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    runs = tmp_path / "runs"
    fake = bin_dir / "python3"
    fake.write_text('#!/bin/bash\necho run >> "%s"\nexec -a "$0" /usr/bin/python3 -S "$@"\n' % runs)
    fake.chmod(0o755)
    script = tmp_path / "which_python.py"
    script.write_text(SCRIPT)

    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]),
               PYTHONPATH=str(build_dir / "python"))
    completed = subprocess.run([sys.executable, "-c", PROGRAM, str(script)], env=env, capture_output=True,
                               text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout.splitlines()[-1]) == {"executable": sys.executable}
    assert not runs.exists()
