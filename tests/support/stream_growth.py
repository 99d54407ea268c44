#!/usr/bin/env python3
"""What a call adds to a process's resident memory at its peak, and that figure for one stream
in a process of its own, where nothing an earlier test left in the heap can hide it.

Run as `stream_growth.py <module dir> <model id>`, it makes a runtime, streams "hello" from the
model with infer_stream (HOME and the key variables as its environment gives them) and prints
one JSON line: "error" (the RuntimeError's text, or null when the stream returned), "events"
(how many events on_event received) and "growth" (bytes)."""
import json
import pathlib
import re
import sys


def peak_growth(call):
    """The most `call` adds to the process's resident memory, in bytes: the kernel's high-water
    mark is reset before it."""
    def figure(name):
        status = pathlib.Path("/proc/self/status").read_text()
        return int(re.search(rf"^{name}:\s+(\d+) kB", status, re.M).group(1)) << 10

    pathlib.Path("/proc/self/clear_refs").write_text("5")
    before = figure("VmRSS")
    call()
    return figure("VmHWM") - before


def main():
    sys.path.insert(0, sys.argv[1])
    import kel_runtime

    rt = kel_runtime.KelRuntime()
    outcome = {"error": None, "events": 0}

    def on_event(_):
        outcome["events"] += 1

    def stream():
        try:
            rt.infer_stream("hello", on_event, sys.argv[2])
        except RuntimeError as error:
            outcome["error"] = str(error)

    outcome["growth"] = peak_growth(stream)
    print(json.dumps(outcome), flush=True)


if __name__ == "__main__":
    main()
