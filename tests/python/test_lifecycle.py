"""References held by the runtime, the agent-runner slot, and interpreter shutdown."""
import concurrent.futures
import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

from conftest import MODULE_DIR, proposal, tool
from inference_support import (MODEL_ID, home, local_model, openai_reply, remote,  # noqa: F401
                               tiny_model_tool)


class Callable:
    def __call__(self, *args):
        return "null"


def test_runtime_keeps_the_last_tool_fn_until_replaced_or_dropped(kel):
    runtime = kel.KelRuntime()
    runtime.register_tool("t")
    first, second = Callable(), Callable()
    first_ref, second_ref = weakref.ref(first), weakref.ref(second)
    runtime.execute_proposal(proposal(tool("a", "t")), first)
    del first
    gc.collect()
    assert first_ref() is not None  # still in the callback slot
    runtime.execute_proposal(proposal(tool("b", "t")), second)
    runtime.event_count()  # any later call applies releases queued while the lock was released
    assert first_ref() is None
    del second, runtime
    gc.collect()
    assert second_ref() is None


def test_execute_releases_its_tool_fn_with_its_private_runtime(kel):
    fn = Callable()
    ref = weakref.ref(fn)
    kel.execute(proposal(tool("a", "t")), ["t"], fn)
    del fn
    kel.verify(proposal())
    assert ref() is None


def test_registering_an_agent_runner_replaces_and_releases_the_previous_one(kel):
    first, second = Callable(), Callable()
    first_ref = weakref.ref(first)
    assert kel.register_agent_runner(first) is None
    kel.register_agent_runner(second)
    del first
    assert first_ref() is None


def exits_cleanly(script):
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr


def test_interpreter_exits_cleanly_while_a_daemon_thread_waits_inside_a_proposal():
    exits_cleanly("""
        import json, threading, kel_runtime
        rt = kel_runtime.KelRuntime()
        rt.register_tool("t")
        p = json.dumps({"id": "p", "actions": [
            {"id": "a", "type": "tool_call", "tool": "t", "failure_behavior": "retry", "max_retries": 3}]})
        started = threading.Event()
        def tool_fn(name, params):
            started.set()
            raise RuntimeError("again")
        threading.Thread(target=lambda: rt.execute_proposal(p, tool_fn), daemon=True).start()
        started.wait()
        print("exiting")
    """)


def test_interpreter_exits_cleanly_while_a_daemon_thread_runs_many_parallel_agents():
    """The exit comes while agent calls queue behind one another on the worker threads."""
    exits_cleanly("""
        import json, threading, kel_runtime
        agents = json.dumps([{"name": f"a{i}", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}
                             for i in range(100000)])
        started = threading.Event()
        def agent_fn(spec_json, task):
            started.set()
            return '{"name": "a", "answer": "ok", "turns": 1, "tool_calls": 0, "duration_ms": 0}'
        threading.Thread(target=lambda: kel_runtime.run_swarm("parallel", agents, "t", agent_fn),
                         daemon=True).start()
        started.wait()
        print("exiting")
    """)


def run_script(script, *args, timeout=60):
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], env=env,
                          capture_output=True, text=True, timeout=timeout)


# Three kinds of callback still running when the script ends: a tool abandoned by its action's
# time limit (on a pool thread), the agents of a swarm abandoned by Ctrl-C (pool threads), and a
# daemon thread whose proposal's tool runs on it. Each sleeps in short steps, so that it keeps
# taking the interpreter lock back while the interpreter exits.
CALLBACKS_LEFT_RUNNING = """
    import json, os, signal, threading, time, kel_runtime

    def busy(*args):
        while True:
            time.sleep(0.002)

    def proposal(limit=None):
        action = {"id": "t", "type": "tool_call", "tool": "slow"}
        if limit:
            action["timeout_ms"] = limit
        return json.dumps({"id": "p", "actions": [action]})

    rt = kel_runtime.KelRuntime()
    rt.register_tool("slow")
    [result] = json.loads(rt.execute_proposal(proposal(50), busy))["results"]
    assert result["error"] == "action timed out after 50ms", result

    agents = json.dumps([{"name": f"a{i}", "system_prompt": "", "tools": [], "max_turns": 1,
                          "metadata": {}} for i in range(4)])
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        kel_runtime.run_swarm("parallel", agents, "task", busy)
        raise AssertionError("the swarm returned")
    except KeyboardInterrupt:
        pass

    other = kel_runtime.KelRuntime()
    other.register_tool("slow")
    started = threading.Event()

    def tool_fn(name, params):
        started.set()
        busy()

    runs = threading.Thread(target=lambda: other.execute_proposal(proposal(), tool_fn), daemon=True)
    runs.start()
    started.wait()
    print("exiting", flush=True)
"""


def test_a_script_ends_cleanly_while_abandoned_callbacks_still_run():
    with concurrent.futures.ThreadPoolExecutor(max_workers=5) as pool:
        runs = list(pool.map(lambda _: run_script(CALLBACKS_LEFT_RUNNING), range(20)))
    for done in runs:
        assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", ""), done.stderr


# The address sanitizer's allocator takes no lock around fork: a child forked while one of the
# runtime's threads allocates waits for good on that thread's allocator lock.
skip_under_address_sanitizer = pytest.mark.skipif(
    os.environ.get("KEL_SANITIZER") == "address",
    reason="the address sanitizer's allocator is not fork-safe")


# Runs `case` (the name of a function of the script) in the parent and then in a child made by
# os.fork(), which exits normally; a child that has not ended within 30 s is killed. Prints what
# each returned, then what the parent's own call returns after the child has gone.
FORKED = """
    import json, os, sys, time, kel_runtime

    MODEL = sys.argv[2]
    rt = kel_runtime.KelRuntime()

    def agent_fn(spec_json, task):
        name = json.loads(spec_json)["name"]
        return json.dumps({"name": name, "answer": "yes", "turns": 1, "tool_calls": 0,
                           "duration_ms": 0.0})

    def title(runtime):
        script = {"operations": [{"op": "navigate", "url": "data:text/html,<title>up</title>"},
                                 {"op": "observe"}]}
        steps = json.loads(runtime.browser_run(json.dumps(script)))["steps"]
        return steps[-1]["data"]["title"] if steps[-1]["status"] == "ok" else steps[-1]["error"]

    cases = {
        "infer": lambda: rt.infer("hello", MODEL, 4) is not None,
        "new runtime infer": lambda: kel_runtime.KelRuntime().infer("hello", MODEL, 4),
        "run_vote": lambda: json.loads(kel_runtime.run_vote(
            json.dumps([{"name": n, "system_prompt": "", "tools": [], "max_turns": 1,
                         "metadata": {}} for n in "ab"]), "task", agent_fn))["winner"],
        "browser_run": lambda: title(rt),
    }
    case = cases[sys.argv[1]]
    print("parent:", case(), flush=True)
    pid = os.fork()
    if pid == 0:
        try:
            print("child:", case(), flush=True)
        except Exception as e:
            print("child failed:", type(e).__name__, e, flush=True)
        sys.exit(0)
    deadline = time.monotonic() + 30
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("child hung", flush=True)
            break
        time.sleep(0.05)
    print("parent again:", case(), flush=True)
"""


@skip_under_address_sanitizer
@pytest.mark.parametrize("case", ["infer", "new runtime infer", "run_vote", "browser_run"])
def test_a_forked_child_runs_calls_on_its_own_threads(remote, local_model, case):
    if case == "infer":
        local_model()
        model = "Qwen3-0.6B"
    else:
        remote([openai_reply("the answer")])
        model = MODEL_ID
    done = run_script(FORKED, case, model, timeout=120)
    answer = {"infer": "True", "new runtime infer": "the answer", "run_vote": "yes",
              "browser_run": "up"}[case]
    assert done.stdout.splitlines() == [f"parent: {answer}", f"child: {answer}",
                                        f"parent again: {answer}"], done.stderr
    assert done.returncode == 0, done.stderr


POOL = """
    import json, multiprocessing, kel_runtime

    # With a time limit, the tool runs on the blocking pool and the limit on the runtime's timers.
    PROPOSAL = json.dumps({"id": "p", "actions": [
        {"id": "t", "type": "tool_call", "tool": "echo", "timeout_ms": 30000}]})
    inherited = kel_runtime.KelRuntime()
    inherited.register_tool("echo")

    def run(rt, value):
        out = json.loads(rt.execute_proposal(PROPOSAL, lambda n, p: json.dumps(value)))
        [result] = out["results"]
        return result["output"]

    def work(value):
        own = kel_runtime.KelRuntime()
        own.register_tool("echo")
        return run(own, value), run(inherited, -value)

    if __name__ == "__main__":
        run(inherited, 0)  # the parent's task runtime is running when the workers fork
        with multiprocessing.get_context("fork").Pool(4) as pool:
            print(pool.map_async(work, range(1, 9)).get(timeout=60), flush=True)
"""


@skip_under_address_sanitizer
def test_a_fork_pool_runs_proposals_in_every_worker():
    done = run_script(POOL, timeout=120)
    assert done.stdout == str([(i, -i) for i in range(1, 9)]) + "\n", done.stderr
    assert done.returncode == 0, done.stderr
