"""Runs one call of the client module against a peer, as a process of its own, and
prints as one line of JSON what it raised and by how much the process's peak
resident memory grew meanwhile:

    python3 tessaro_peak_probe.py CALL ADDRESS

CALL is one of predict (AIModel), stream (AIModelAsync: one frame, then stop_run)
and system_info. Prints {"error": text or null, "growth_kib": n}."""

import json
import sys

import Tessaro


def peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def stream(address):
    model = Tessaro.AIModelAsync(address, "m", inference_timeout_ms=60000)
    model.observe_output_stream(lambda result, info: None)
    model.start_run()
    model.predict(b"1")
    model.stop_run()


CALLS = {
    "predict": lambda address: Tessaro.AIModel(address, "m", inference_timeout_ms=60000).predict(b"1"),
    "stream": stream,
    "system_info": Tessaro.system_info,
}


def main():
    call, address = sys.argv[1:3]
    before = peak_kib()
    error = None
    try:
        CALLS[call](address)
    except RuntimeError as raised:
        error = str(raised)
    print(json.dumps({"error": error, "growth_kib": peak_kib() - before}), flush=True)


if __name__ == "__main__":
    main()
