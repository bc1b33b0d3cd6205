"""Starting the stand-alone task server program (tests/server_program) as a
subprocess on a free port of 127.0.0.1, and the DUMMY model its zoos hold."""

import json
import os
import subprocess

DUMMY_MODEL = {
    "ConfigVersion": 13,
    "Checksum": "c1",
    "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
    "PRE_PROCESS": [{"InputType": "Tensor"}],
    "MODEL_PARAMETERS": [{"ModelPath": "net.bin"}],
    "POST_PROCESS": [{"OutputPostprocessType": "None"}],
}


def zoo_model_write(zoo, name, document):
    """Writes document as the model name, in a directory of its own."""
    (zoo / name).mkdir(parents=True, exist_ok=True)
    (zoo / name / f"{name}.json").write_text(json.dumps(document))


def server_program_start(build_dir, zoo, protocol="asio", env=None):
    """The program serving zoo with the protocol; .port holds its port.
    The caller ends it with server_program_end."""
    program = build_dir / "tests" / "server_program" / "kz_test_task_server"
    full_env = dict(os.environ, KZ_SERVER_BIND_ADDRESS="127.0.0.1", **(env or {}))
    process = subprocess.Popen(
        [str(program), "0", str(zoo), protocol], stdout=subprocess.PIPE, env=full_env, text=True
    )
    line = process.stdout.readline()
    assert line.startswith("listening "), line
    process.port = int(line.split()[1])
    return process


def server_program_end(process):
    if process.poll() is None:
        process.kill()
    process.wait(timeout=30)
