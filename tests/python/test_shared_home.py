"""One HOME shared by several runtimes, threads and processes at once: every registration that
returns is in models.json, every generate call is counted in outcome_profiles.json, and a writer
killed while it holds a file's lock blocks no later writer."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

from conftest import MODULE_DIR
from inference_support import (MODEL_ID, home, openai_reply, remote,  # noqa: F401
                               remote_schema)
from test_lifecycle import run_script, skip_under_address_sanitizer

# A child process: imports the module from the build tree, says "ready", waits for "go" on its
# standard input (so that all children start at once), runs its part and prints its result.
CHILD = """
import json, sys
sys.path.insert(0, {module_dir!r})
import kel_runtime
part = {part!r}
rt = kel_runtime.KelRuntime()
print("ready", flush=True)
sys.stdin.readline()
if part == "register":
    for i in range({count}):
        rt.register_model(json.dumps(dict({schema!r}, id={prefix!r} + str(i))))
elif part == "register_forever":
    i = 0
    while True:
        rt.register_model(json.dumps(dict({schema!r}, id={prefix!r} + str(i))))
        i += 1
elif part == "infer":
    for _ in range({count}):
        rt.infer("hello", {model!r})
print(rt.model_stats(), flush=True)
"""


class Children:
    """Child processes started together: each is ready before any is told to go."""

    def __init__(self, tmp_path, parts):
        self.processes = []
        for n, fields in enumerate(parts):
            script = tmp_path / f"child-{len(os.listdir(tmp_path))}-{n}.py"
            script.write_text(CHILD.format(module_dir=str(MODULE_DIR), **fields))
            self.processes.append(subprocess.Popen(
                [sys.executable, str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True))
        for process in self.processes:
            assert process.stdout.readline() == "ready\n", process.stderr.read()

    def go(self):
        for process in self.processes:
            process.stdin.write("go\n")
            process.stdin.flush()

    def results(self):
        outputs = []
        for process in self.processes:
            out, err = process.communicate(timeout=120)
            assert process.returncode == 0, err
            outputs.append(json.loads(out))
        return outputs


def part(name, count=0, prefix="", model=MODEL_ID):
    return {"part": name, "count": count, "prefix": prefix, "model": model,
            "schema": remote_schema(1)}


def registered_ids(home):
    return [s["id"] for s in json.loads((home / ".kel" / "models.json").read_text())]


def calls_counted(stats):
    return sum(p["total_calls"] for p in stats if p["model_id"] == MODEL_ID)


def test_four_processes_registering_at_once_lose_no_registration(kel, home, tmp_path):
    children = Children(tmp_path, [part("register", 25, f"p{n}/m") for n in range(4)])
    children.go()
    children.results()
    expected = {f"p{n}/m{i}" for n in range(4) for i in range(25)}
    ids = registered_ids(home)
    assert sorted(ids) == sorted(expected)
    listed = {m["id"] for m in json.loads(kel.KelRuntime().list_models_unified())}
    assert expected <= listed


def test_threads_of_one_process_and_another_process_registering_together(kel, home, tmp_path):
    children = Children(tmp_path, [part("register", 30, "child/m")])
    rt = kel.KelRuntime()

    def register(thread):
        for i in range(30):
            rt.register_model(json.dumps(remote_schema(1, model_id=f"t{thread}/m{i}")))

    threads = [threading.Thread(target=register, args=(t,)) for t in range(3)]
    children.go()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    children.results()
    expected = {f"t{t}/m{i}" for t in range(3) for i in range(30)}
    expected |= {f"child/m{i}" for i in range(30)}
    assert sorted(registered_ids(home)) == sorted(expected)


def test_generate_calls_from_two_runtimes_and_three_processes_are_all_counted(kel, remote,
                                                                              home, tmp_path):
    remote([openai_reply("ok")])
    children = Children(tmp_path, [part("infer", 15) for _ in range(3)])
    first, second = kel.KelRuntime(), kel.KelRuntime()
    children.go()
    for _ in range(15):
        first.infer("hello", MODEL_ID)
        second.infer("hello", MODEL_ID)
    children.results()
    stats = json.loads((home / ".kel" / "models" / "outcome_profiles.json").read_text())
    [profile] = [p for p in stats if p["model_id"] == MODEL_ID]
    assert (profile["total_calls"], profile["success_count"]) == (75, 75)
    assert profile["task_stats"]["generate"]["calls"] == 75
    # Processes started afterwards begin from the saved figures, and add their own to them.
    later = Children(tmp_path, [part("infer", 0)])
    later.go()
    assert [calls_counted(stats) for stats in later.results()] == [75]
    later = Children(tmp_path, [part("infer", 1)])
    later.go()
    assert [calls_counted(stats) for stats in later.results()] == [76]


def test_a_registration_killed_while_it_writes_blocks_no_later_one(kel, home, tmp_path):
    # A large file keeps each registration inside its lock for most of its time.
    rt = kel.KelRuntime()
    (home / ".kel").mkdir()
    bulk = [dict(remote_schema(1, model_id=f"bulk/m{i}"), tags=["t"] * 50) for i in range(400)]
    (home / ".kel" / "models.json").write_text(json.dumps(bulk))
    for kill in range(3):
        children = Children(tmp_path, [part("register_forever", prefix=f"k{kill}/m")])
        children.go()
        time.sleep(0.3)
        [child] = children.processes
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=60)
        ids = registered_ids(home)  # one whole document, whatever the kill interrupted
        assert ids[:400] == [f"bulk/m{i}" for i in range(400)]
        # The dead holder's lock went with it: a wedged lock would fail this after its wait.
        rt.register_model(json.dumps(remote_schema(1, model_id=f"after/{kill}")))
        assert registered_ids(home)[-1] == f"after/{kill}"


# A thread calls a model while the main thread starts fork pools of four idle workers, so that
# workers are forked while the thread saves its statistics. While the pool lives, the thread's
# calls go on at their pace (the lock's wait is 5 s: a call that waited for it takes longer than
# the bound) and each one's save lands in outcome_profiles.json.
CALLS_WHILE_A_POOL_LIVES = """
    import json, multiprocessing, os, sys, threading, time, kel_runtime

    MODEL = sys.argv[1]
    STATS = os.path.join(os.environ["HOME"], ".kel", "models", "outcome_profiles.json")
    BOUND = 2.5  # seconds: half the lock's wait
    rt = kel_runtime.KelRuntime()
    calls, slowest = 0, 0.0
    go, idle = threading.Event(), threading.Event()

    def call_forever():
        global calls, slowest
        while True:
            if not go.is_set():
                idle.set()
                go.wait()
                idle.clear()
            start = time.monotonic()
            rt.infer("hello", MODEL)
            slowest = max(slowest, time.monotonic() - start)
            calls += 1

    def counted():
        with open(STATS) as stats:
            return sum(p["total_calls"] for p in json.load(stats) if p["model_id"] == MODEL)

    def work(x):
        return x

    if __name__ == "__main__":
        threading.Thread(target=call_forever, daemon=True).start()
        go.set()
        for _ in range(5):
            with multiprocessing.get_context("fork").Pool(4) as pool:
                pool.map(work, range(4))
                target = calls + 20
                while calls < target and slowest < BOUND:
                    time.sleep(0.005)
                go.clear()
                idle.wait(timeout=30)
                print(json.dumps({"slowest_below_bound": slowest < BOUND,
                                  "saved_all": counted() == calls}), flush=True)
                go.set()
"""


@skip_under_address_sanitizer
def test_calls_keep_their_pace_and_save_while_a_fork_pool_lives(remote):
    remote([openai_reply("ok")])
    done = run_script(CALLS_WHILE_A_POOL_LIVES, MODEL_ID, timeout=180)
    rounds = [json.loads(line) for line in done.stdout.splitlines()]
    assert rounds == [{"slowest_below_bound": True, "saved_all": True}] * 5, done.stderr
    assert done.returncode == 0, done.stderr


# A thread registers models in a loop (into a large models.json, so that it holds the file's
# lock most of the time) while the main thread forks six children that each register one model
# of their own and then live on until the loop has ended.
REGISTER_WHILE_FORKING = """
    import json, os, sys, threading, time, kel_runtime

    SCHEMA = json.loads(sys.argv[1])
    rt = kel_runtime.KelRuntime()
    registered, failures, stop = 0, [], threading.Event()

    def register(model_id):
        try:
            rt.register_model(json.dumps(dict(SCHEMA, id=model_id)))
            return None
        except RuntimeError as error:
            return str(error)

    def register_forever():
        global registered
        while not stop.is_set():
            failure = register(f"loop/m{registered}")
            if failure:
                failures.append(failure)
                return
            registered += 1

    def wait_for(count):
        while registered < count and not failures:
            time.sleep(0.001)

    thread = threading.Thread(target=register_forever)
    thread.start()
    children = []
    for n in range(6):
        wait_for(registered + 3)
        release, hold = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(hold)
            failure = register(f"child/m{n}")
            os.read(release, 1)  # lives until the parent closes its end
            os._exit(0 if failure is None else 1)
        os.close(release)
        children.append((pid, hold))
    wait_for(registered + 10)
    stop.set()
    thread.join()
    for pid, hold in children:
        os.close(hold)
    statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid, _ in children]
    print(json.dumps({"failures": failures, "registered": registered, "children": statuses}))
"""


@skip_under_address_sanitizer
def test_registering_in_a_loop_while_the_program_forks_never_fails(home):
    (home / ".kel").mkdir()
    bulk = [dict(remote_schema(1, model_id=f"bulk/m{i}"), tags=["t"] * 50) for i in range(400)]
    (home / ".kel" / "models.json").write_text(json.dumps(bulk))
    done = run_script(REGISTER_WHILE_FORKING, json.dumps(remote_schema(1)), timeout=180)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert (outcome["failures"], outcome["children"]) == ([], [0] * 6), done.stderr
    ids = set(registered_ids(home))
    assert {f"loop/m{i}" for i in range(outcome["registered"])} <= ids
    assert {f"child/m{n}" for n in range(6)} <= ids
