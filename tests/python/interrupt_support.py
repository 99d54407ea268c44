"""Ctrl-C as a user gives it: a script run in a child interpreter against the built module,
interrupted with SIGINT once it has printed its first line."""
import signal
import subprocess
import sys
import threading
import time

# infer_stream on the model argv[3], printing "calling" at the first event, then "interrupted"
# (or "returned") and the count of events; with argv[2] "sleeping", on_event sleeps 30 s in each
# call.
STREAM_SCRIPT = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import kel_runtime

events = []


def on_event(event):
    if not events:
        print("calling", flush=True)
    events.append(event)
    if sys.argv[2] == "sleeping":
        time.sleep(30)


try:
    kel_runtime.KelRuntime().infer_stream("hello", on_event, sys.argv[3])
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("events", len(events), flush=True)
"""


def run_until_interrupted(build_dir, script_path, *args, wait=0.2, timeout=5, env=None,
                          stderr=None):
    """Runs the script (module directory first on its argv; `env` and `stderr` as for Popen),
    sends SIGINT `wait` seconds after its first line, and returns that line, the rest of its
    output, the time from the signal to its line "interrupted" (None without one), and its exit
    code. A child still running `timeout` seconds after the signal is killed."""
    proc = subprocess.Popen([sys.executable, str(script_path), str(build_dir / "python"), *args],
                            stdout=subprocess.PIPE, stderr=stderr, text=True, env=env)
    watchdog = threading.Timer(timeout + wait + 30, proc.kill)  # also bounds the first line
    watchdog.start()
    try:
        first = proc.stdout.readline()
        time.sleep(wait)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        watchdog.cancel()
        watchdog = threading.Timer(timeout, proc.kill)
        watchdog.start()
        lines, elapsed = [], None
        for line in proc.stdout:
            lines.append(line)
            if line == "interrupted\n" and elapsed is None:
                elapsed = time.monotonic() - sent
        proc.wait()
        return first, "".join(lines), elapsed, proc.returncode
    finally:
        watchdog.cancel()
        proc.kill()
        proc.wait()
