#!/usr/bin/python3
"""Served inference: a task server inside this process, a client streaming to it.

`Corvex.Server` serves a small local model zoo on 127.0.0.1; `Tessaro` lists
its models and streams frames to one of them with `AIModelAsync`, whose
results come back to a callback in frame order. The model runs on the DUMMY
device, which answers each frame with the frame's own JSON text, so every
result can be checked against the frame it came from. The same runs once over
the plain TCP protocol and once over "http://".

Usage: examples/serve_and_stream.py [--port PORT] [--frames N] [--results FILE]
"""

import argparse
import json
import os
import pathlib
import socket
import sys
import tempfile
import threading
import time

import build_tree  # noqa: F401  (puts the build tree's modules on the path)

# Servers in this example accept connections from this machine only.
os.environ.setdefault("KZ_SERVER_BIND_ADDRESS", "127.0.0.1")

import Corvex  # noqa: E402
import Tessaro  # noqa: E402

ECHO_MODEL = {
    "ConfigVersion": 13,
    "Checksum": "example",
    "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
    "PRE_PROCESS": [{"InputType": "Tensor"}],
    "MODEL_PARAMETERS": [{"ModelPath": "echo.bin"}],
    "POST_PROCESS": [{"OutputPostprocessType": "None"}],
}


def zoo_write(directory):
    """A local zoo: one directory per model holding its document."""
    model_dir = directory / "echo"
    model_dir.mkdir(parents=True)
    (model_dir / "echo.json").write_text(json.dumps(ECHO_MODEL))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stream(address, frames):
    """Streams frames to the echo model; returns (results in arrival order, seconds)."""
    results = []
    done = threading.Event()

    def on_result(result, frame_info):
        results.append((result, frame_info))
        if len(results) == frames:
            done.set()

    start = time.perf_counter()
    with Tessaro.AIModelAsync(address, "echo", frame_queue_depth=8) as model:
        model.observe_output_stream(on_result)
        model.start_run()
        for index in range(frames):
            model.predict(json.dumps({"frame": index}).encode(), f"frame {index}")
        model.stop_run()  # returns once every outstanding result has arrived
    return results, time.perf_counter() - start


def serve_and_stream(protocol, port, zoo, frames):
    with Corvex.Server(port, str(zoo), protocol) as server:
        try:
            server.start()
        except RuntimeError as error:
            sys.exit(f"{protocol}: the server did not start on port {port} (in use by another program?): {error}")
        address = f"127.0.0.1:{port}" if protocol == "asio" else f"http://127.0.0.1:{port}"
        names = sorted(info.name for info in Tessaro.get_modelzoo_list(address))
        print(f"{protocol}: server at {address} serves: {', '.join(names)}")
        results, seconds = stream(address, frames)
    expected = [({"frame": index}, f"frame {index}") for index in range(frames)]
    in_order = results == expected
    print(f"{protocol}: {len(results)} of {frames} results in {seconds:.2f} s "
          f"({len(results) / seconds:.0f} frames/s), in frame order: {'yes' if in_order else 'NO'}")
    print(f"{protocol}: last result: {json.dumps(results[-1][0]) if results else None} ({results[-1][1] if results else ''})")
    return in_order, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="server port (default: a free one)")
    parser.add_argument("--frames", type=int, default=300, help="frames to stream (default 300)")
    parser.add_argument("--results", help="also write every result received, per protocol, to this JSON file")
    arguments = parser.parse_args()
    if arguments.frames < 1:
        parser.error("--frames must be at least 1")
    with tempfile.TemporaryDirectory(prefix="kz-example-zoo-") as directory:
        zoo = pathlib.Path(directory)
        zoo_write(zoo)
        ok = True
        received = {}
        for protocol in ("asio", "http"):
            in_order, received[protocol] = serve_and_stream(protocol, arguments.port or free_port(), zoo,
                                                            arguments.frames)
            ok = ok and in_order
    if arguments.results:
        pathlib.Path(arguments.results).write_text(json.dumps(received))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
