"""secret_get from Python against the bare libsecret lookup in C++.

Starts a private keyring (its own session bus and gnome-keyring, as the tests
do), stores one secret, then in the same run measures:
  - bench_secret_lookup: one secret_password_lookupv_binary_sync per call, in C++;
  - KelRuntime.secret_get from Python: argument conversion, the search that
    tells an absent or ambiguous entry apart, the read, and the JSON answer.
Prints microseconds per call for each, best of 5 rounds, and the ratio
(target: at most 1.5). Both sides make blocking D-Bus round trips to the
same daemon, so the figures move with the machine's load.

Usage: /usr/bin/python3 bench/platform/bench_secret_get.py [build_dir] [calls]
"""
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / os.environ.get("KEL_BUILD_DIR", "build")
CALLS = int(sys.argv[2]) if len(sys.argv) > 2 else 300
ROUNDS = 5
sys.path.insert(0, str(BUILD_DIR / "python"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from secret_service import PrivateKeyring  # noqa: E402


def bare_lookup_us(ring):
    program = BUILD_DIR / "bench" / "platform" / "bench_secret_lookup"
    runs = [float(subprocess.check_output([str(program), "kel-runtime", "bench-key", str(CALLS)],
                                          env=ring.env())) for _ in range(ROUNDS)]
    return min(runs)


def secret_get_us(ring):
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = ring.address
    import kel_runtime

    runtime = kel_runtime.KelRuntime()
    runtime.secret_get("bench-key")  # warm-up: the bus, the session
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(CALLS):
            runtime.secret_get("bench-key")
        best = min(best, (time.perf_counter() - start) / CALLS * 1e6)
    return best


def main():
    ring = PrivateKeyring().start_bus().start_keyring()
    try:
        ring.secret_tool("store", "--label=bench", "service", "kel-runtime", "username",
                         "bench-key", stdin=b"a token of forty bytes, more or less....")
        bare = bare_lookup_us(ring)
        ours = secret_get_us(ring)
    finally:
        ring.stop()
    print(f"bare libsecret lookup (C++):  {bare:9.1f} us/call")
    print(f"secret_get (Python):          {ours:9.1f} us/call")
    print(f"ratio: {ours / bare:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
