"""References held by the runtime, the agent-runner slot, and interpreter shutdown."""
import gc
import os
import subprocess
import sys
import textwrap
import weakref

from conftest import MODULE_DIR, proposal, tool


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
    kel.register_agent_runner(5)  # any object is accepted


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
