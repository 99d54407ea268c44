"""secret_get from Python against the bare libsecret lookup in C++.

Starts a private keyring (its own session bus and gnome-keyring, as the tests
do), stores one secret, then in the same run measures:
  - bench_secret_lookup: one secret_password_lookupv_binary_sync per call, in C++;
  - KelRuntime.secret_get from Python: argument conversion, the search that
    tells an absent or ambiguous entry apart, the read, and the JSON answer;
  - the same in a child made by os.fork() once the parent has used the store,
    where the calls go through the secret helper the child starts.
Prints microseconds per call for each, best of 5 rounds, the ratio of the
parent's secret_get to the bare lookup (target: at most 1.5), and the first
call of the parent (which connects to the bus) and of the child (which
starts the helper) in milliseconds. Every side makes blocking D-Bus round
trips to the same daemon, so the figures move with the machine's load.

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


def best_us(runtime):
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(CALLS):
            runtime.secret_get("bench-key")
        best = min(best, (time.perf_counter() - start) / CALLS * 1e6)
    return best


def secret_get_us(ring):
    """The parent's first call (ms) and figure, then the forked child's."""
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = ring.address
    import kel_runtime

    runtime = kel_runtime.KelRuntime()
    start = time.perf_counter()
    runtime.secret_get("bench-key")  # warm-up: the bus, the session
    parent_first = (time.perf_counter() - start) * 1e3
    parent = best_us(runtime)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        start = time.perf_counter()
        runtime.secret_get("bench-key")
        first = (time.perf_counter() - start) * 1e3
        os.write(write_end, f"{first} {best_us(runtime)}".encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as answer:
        first, child = (float(figure) for figure in answer.read().split())
    os.waitpid(pid, 0)
    return parent_first, parent, first, child


def main():
    ring = PrivateKeyring().start_bus().start_keyring()
    try:
        ring.secret_tool("store", "--label=bench", "service", "kel-runtime", "username",
                         "bench-key", stdin=b"a token of forty bytes, more or less....")
        bare = bare_lookup_us(ring)
        first, ours, child_first, child = secret_get_us(ring)
    finally:
        ring.stop()
    print(f"bare libsecret lookup (C++):  {bare:9.1f} us/call")
    print(f"secret_get (Python):          {ours:9.1f} us/call")
    print(f"ratio: {ours / bare:.2f} (target <= 1.5)")
    print(f"first call, parent:           {first:9.1f} ms (connects to the bus)")
    print(f"first call, forked child:     {child_first:9.1f} ms (starts the secret helper)")
    print(f"forked child, secret_get:     {child:9.1f} us/call")


if __name__ == "__main__":
    main()
