"""Timing shared by the benchmark scripts that compare with Python references."""

import time


def cpu_ms(function, data, seconds, min_calls):
    """Mean processor time per call in milliseconds, after one warm-up call.
    Processor time, not wall time: the machine may be shared, and wall time
    would count the time spent waiting for a core."""
    function(data)
    calls = 0
    start = time.process_time()
    while time.process_time() - start < seconds or calls < min_calls:
        function(data)
        calls += 1
    return 1000.0 * (time.process_time() - start) / calls
