"""An engine process for the tests of what another local user can do: runs
frames on the DUMMY devices through Corvex.AsyncRuntime.

With --until-stopped it prints "running" once the first result is in, goes
on with frames until a line arrives on its standard input, then runs
--frames more; otherwise it runs --frames frames. Either way it finishes the
runtime and prints one JSON line: {"frames": frames sent, "results": results
received, "wrong": the first texts of results that are not their frame's echo,
"errors": the first errors raised, "in_order": whether the results came
in the order of their frames}.

Usage: shared_objects_engine.py [--until-stopped] [--frames N] [--timeout-ms T] [--simulate-ms S]
"""

import argparse
import json
import select
import sys

import Corvex
from corvex_support import ResultLog, dummy_document, frame


def stop_asked():
    return bool(select.select([sys.stdin], [], [], 0)[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--until-stopped", action="store_true")
    parser.add_argument("--frames", type=int, default=20)
    parser.add_argument("--timeout-ms", type=int, default=180000)
    parser.add_argument("--simulate-ms", type=int, default=1)
    options = parser.parse_args()

    log = ResultLog()
    runtime = Corvex.AsyncRuntime(dummy_document(SimulateTime_ms=options.simulate_ms), log, frame_queue_depth=4,
                                  inference_timeout_ms=options.timeout_ms)
    sent = 0
    errors = []

    def send():
        nonlocal sent
        try:
            runtime.predict(frame({"n": sent}), str(sent))
        except RuntimeError as error:
            errors.append(str(error))
        sent += 1

    if options.until_stopped:
        send()
        runtime.finish()
        print("running", flush=True)
        while not stop_asked():
            send()
    for _ in range(options.frames):
        send()
    try:
        runtime.finish()
    except RuntimeError as error:
        errors.append(str(error))
    # A result is right when it echoes its own frame; the others are told by their error text.
    wrong = [Corvex.check_error(result) or repr(result)
             for result, info, _ in log.entries if result != {"n": int(info)}]
    numbers = [int(info) for _, info, _ in log.entries]
    print(json.dumps({"frames": sent, "results": len(log.entries), "wrong": wrong[:5], "errors": errors[:5],
                      "in_order": numbers == sorted(numbers)}),
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
