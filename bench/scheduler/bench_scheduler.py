"""Task-scheduler figures, each against a baseline measured in the same run:

  - task_store_list over 1,000 task files (tasks as create_task makes them, each with
    three executions) against json.load of the same files by this interpreter, best of
    5 each; ratio = json.load time / task_store_list time (target: at least 2). The
    store also sorts by created_at and checks every field, which json.load does not;
  - hash_file_contents of a 100 MB file (read in 1 MiB pieces and hashed with
    core::FastHasher64, what a file_watch check does) against `cat file > /dev/null`,
    best of 5 each, the file in the page cache; ratio = cat time / hash time (target:
    at least 0.8). cat's time includes starting the process (a few milliseconds).

Usage: /usr/bin/python3 bench/scheduler/bench_scheduler.py [build_dir]
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / os.environ.get("KEL_BUILD_DIR", "build")
sys.path.insert(0, str(BUILD_DIR / "python"))
TIMING = BUILD_DIR / "bench" / "scheduler" / "scheduler_timing"

import kel_runtime  # noqa: E402

TASKS, RUNS = 1000, 5
FILE_MB = 100


def best_of(runs, work):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best * 1000


def timing(mode, path):
    out = subprocess.run([str(TIMING), mode, str(path), str(RUNS)], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def write_tasks(directory):
    execution = {"execution_id": "0123456-89", "started_at": "2024-05-01T12:00:00.250Z",
                 "finished_at": "2024-05-01T12:00:01.500Z", "status": "completed",
                 "answer": "an answer of some length " * 4, "error": None, "duration_ms": 1250.5}
    for i in range(TASKS):
        task = json.loads(kel_runtime.create_task(f"task {i}", "summarise the inbox " * 5,
                                                  trigger="interval", schedule="1h"))
        task["executions"] = [execution] * 3
        (directory / f"{task['id']}.json").write_text(json.dumps(task, indent=2))


def load_all(directory):
    tasks = []
    for path in directory.iterdir():
        if path.suffix == ".json":
            with open(path, encoding="utf-8") as f:
                tasks.append(json.load(f))
    return tasks


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tasks = pathlib.Path(tmp) / "tasks"
        tasks.mkdir()
        write_tasks(tasks)
        store_ms, listed = timing("list", tasks)
        python_ms = best_of(RUNS, lambda: load_all(tasks))
        assert listed == TASKS, listed
        print(f"task_store_list, {TASKS} files: {store_ms:.2f} ms; json.load: {python_ms:.2f} ms;"
              f" ratio {python_ms / store_ms:.2f}x (target >= 2)")

        big = pathlib.Path(tmp) / "big.bin"
        with open(big, "wb") as f:
            for _ in range(FILE_MB):
                f.write(os.urandom(1 << 20))
        subprocess.run(["cat", str(big)], stdout=subprocess.DEVNULL, check=True)  # warm the cache
        hash_ms, _ = timing("hash", big)
        cat_ms = best_of(RUNS, lambda: subprocess.run(["cat", str(big)], stdout=subprocess.DEVNULL,
                                                      check=True))
        print(f"hash_file_contents, {FILE_MB} MB: {hash_ms:.2f} ms; cat > /dev/null: {cat_ms:.2f} ms;"
              f" ratio {cat_ms / hash_ms:.2f}x (target >= 0.8)")


if __name__ == "__main__":
    main()
