"""Memory of a long-lived runtime: what a bounded workload leaves behind.

Prints, each figure measured in a fresh interpreter:
  - 200,000 one-write proposals through execute_proposal on one runtime: the resident set's
    growth from the 10,000th to the 200,000th (target: below 20 MB), and whether event_count
    still equals every event recorded;
  - 200,000 state_set calls of one key: the same growth (target: below 20 MB);
  - a local infer of a 50 MiB prompt on a tiny model: the peak resident set above that of a
    short prompt (target: below 300 MB).

Usage: /usr/bin/python3 bench/python/bench_long_run_memory.py [build_dir] [--rounds N]
(N: the count of proposals and of state_set calls, default 200000).
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD_DIR = (pathlib.Path(ARGS[0]) if ARGS else ROOT / os.environ.get("KEL_BUILD_DIR", "build")).resolve()
MODULE_DIR = BUILD_DIR / "python"
ROUNDS = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 200_000
WARM_UP = 10_000
# Events of one succeeded one-write proposal: received, validated, executing, succeeded,
# state_changed.
EVENTS_PER_PROPOSAL = 5

CHILD_PRELUDE = f"""
import json, sys
sys.path.insert(0, {str(MODULE_DIR)!r})
import kel_runtime

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
"""

PROPOSALS = CHILD_PRELUDE + """
rt = kel_runtime.KelRuntime()
def run(i):
    rt.execute_proposal(json.dumps({"id": f"p{i}", "actions": [
        {"id": f"a{i}", "type": "state_write", "parameters": {"key": "k", "value": i}}]}), None)
rounds, warm = int(sys.argv[1]), int(sys.argv[2])
for i in range(warm):
    run(i)
at_warm = status("VmRSS")
for i in range(warm, rounds):
    run(i)
print(json.dumps({"growth": status("VmRSS") - at_warm, "events": rt.event_count()}))
"""

STATE_SETS = CHILD_PRELUDE + """
rt = kel_runtime.KelRuntime()
rounds, warm = int(sys.argv[1]), int(sys.argv[2])
for i in range(warm):
    rt.state_set("k", str(i))
at_warm = status("VmRSS")
for i in range(warm, rounds):
    rt.state_set("k", str(i))
print(json.dumps({"growth": status("VmRSS") - at_warm}))
"""

LOCAL_PROMPT = CHILD_PRELUDE + """
rt = kel_runtime.KelRuntime()
size = int(sys.argv[1])
line = "the quick brown fox jumps over the lazy dog 0123456789\\n"
prompt = line * (size // len(line)) if size else "hello"  # one string, no copy
rt.infer("warm up", model="Qwen3-0.6B", max_tokens=2)
try:
    rt.infer(prompt, model="Qwen3-0.6B", max_tokens=2)
    error = None
except RuntimeError as e:
    error = str(e)
print(json.dumps({"peak": status("VmHWM"), "error": error}))
"""


def child(script, *args, env=None):
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True,
                         text=True, env=env)
    if out.returncode != 0:
        sys.exit(f"a measuring child failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def mb(n):
    return f"{n / 1e6:.1f} MB"


def long_runs():
    proposals = child(PROPOSALS, ROUNDS, WARM_UP)
    exact = proposals["events"] == ROUNDS * EVENTS_PER_PROPOSAL
    print(f"{ROUNDS:,} one-write proposals: RSS grew {mb(proposals['growth'])} after the first "
          f"{WARM_UP:,} (target < 20 MB); event_count {proposals['events']:,} "
          f"({'exact' if exact else 'NOT exact'})")
    sets = child(STATE_SETS, ROUNDS, WARM_UP)
    print(f"{ROUNDS:,} state_set of one key: RSS grew {mb(sets['growth'])} after the first "
          f"{WARM_UP:,} (target < 20 MB)")


def local_prompt():
    tiny = BUILD_DIR / "tools" / "tiny_model" / "tiny_model"
    with tempfile.TemporaryDirectory() as home:
        subprocess.run([str(tiny), "dense", f"{home}/.kel/models/Qwen3-0.6B"], check=True)
        env = dict(os.environ, HOME=home)
        short = child(LOCAL_PROMPT, 0, env=env)
        long = child(LOCAL_PROMPT, 50 << 20, env=env)
    # The long child holds the prompt text itself (50 MiB) besides what the infer costs.
    failed = f"; it failed: {long['error']}" if long["error"] else ""
    print(f"local infer of a 50 MiB prompt: peak RSS {mb(long['peak'] - short['peak'])} above a "
          f"short prompt's (target < 300 MB){failed}")


if __name__ == "__main__":
    long_runs()
    local_prompt()
