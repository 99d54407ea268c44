"""Ctrl-C as a user gives it: a script run in a child interpreter against the built module,
interrupted with SIGINT once it has printed its first line."""
import signal
import subprocess
import sys
import time


def run_until_interrupted(build_dir, script_path, *args, wait=0.2, timeout=5):
    """Runs the script (module directory first on its argv), sends SIGINT `wait` seconds after
    its first line, and returns that line, the rest of its output, the time from the signal to
    its exit, and its exit code."""
    proc = subprocess.Popen([sys.executable, str(script_path), str(build_dir / "python"), *args],
                            stdout=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline()
        time.sleep(wait)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, _ = proc.communicate(timeout=timeout)
        return first, out, time.monotonic() - sent, proc.returncode
    finally:
        proc.kill()
        proc.wait()
