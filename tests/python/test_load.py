"""Load: eight Python threads share one KelRuntime for a while (KEL_LOAD_SECONDS, default 30),
each mixing proposal runs, inference against the fake provider, memory calls and task runs, and
keeping its own record of what it changed. Afterwards every state change and fact of every
record is there, no call failed, no thread is stuck, and the process's resident memory did not
keep growing after the warm-up. The figures (operations, resident memory at the end of the
warm-up and at the end) are printed and recorded as test properties."""
import json
import os
import threading
import time

from conftest import proposal, write
from inference_support import MODEL_ID, home, openai_reply, remote  # noqa: F401  (fixtures)

THREADS = 8
SECONDS = float(os.environ.get("KEL_LOAD_SECONDS", "30"))
# Growth of resident memory after the warm-up that counts as a leak, not as noise.
LEAK_MB = 150


def resident_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


def agent(spec_json, task):
    return json.dumps({"name": json.loads(spec_json)["name"], "answer": "done: " + task,
                       "turns": 1, "tool_calls": 0, "duration_ms": 1.0})


class Record:
    def __init__(self):
        self.state = {}
        self.facts = []
        self.operations = {"proposal": 0, "infer": 0, "memory": 0, "task": 0}
        self.failures = []


def work(kel, runtime, n, record, deadline):
    i = 0
    while time.monotonic() < deadline:
        kind = ("proposal", "infer", "memory", "task")[i % 4]
        try:
            if kind == "proposal":
                key = f"t{n}.k{i}"
                out = json.loads(runtime.execute_proposal(proposal(write(f"a{i}", key, i), pid=f"p{n}-{i}"),
                                                          lambda name, params: "null"))
                if [r["status"] for r in out["results"]] != ["succeeded"]:
                    record.failures.append(out)
                record.state[key] = i
            elif kind == "infer":
                answer = runtime.infer("hello", MODEL_ID, 8)
                if answer != "ok":
                    record.failures.append(answer)
            elif kind == "memory":
                subject = f"t{n}.fact{i}"
                runtime.add_fact(subject, f"thread {n} remembers item {i}", "pattern")
                record.facts.append(subject)
                runtime.query_facts(f"thread {n} item", 3)
            else:
                run = json.loads(kel.run_task(kel.create_task(f"t{n}-{i}", "load"), agent_fn=agent))
                if (run["status"], run["answer"]) != ("completed", "done: load"):
                    record.failures.append(run)
            record.operations[kind] += 1
        except BaseException as e:  # noqa: B902
            record.failures.append(f"{kind}: {e!r}")
        i += 1


def test_eight_threads_mixing_calls_lose_nothing_and_memory_stays_flat(kel, remote, record_property):
    remote([openai_reply("ok")])
    runtime = kel.KelRuntime()
    runtime.list_models_unified()  # the engine is built before the clock starts
    records = [Record() for _ in range(THREADS)]
    deadline = time.monotonic() + SECONDS
    threads = [threading.Thread(target=work, args=(kel, runtime, n, records[n], deadline))
               for n in range(THREADS)]
    for thread in threads:
        thread.start()
    time.sleep(SECONDS / 5)
    warm = resident_mb()
    for thread in threads:
        thread.join(SECONDS + 60)
    stuck = [n for n, thread in enumerate(threads) if thread.is_alive()]
    end = resident_mb()

    operations = {kind: sum(r.operations[kind] for r in records) for kind in records[0].operations}
    figures = {**operations, "rss_warm_mb": round(warm, 1), "rss_end_mb": round(end, 1)}
    for name, value in figures.items():
        record_property(name, value)
    print("load:", figures)
    assert stuck == []
    assert [f for r in records for f in r.failures] == []
    for record in records:
        for key, value in record.state.items():
            assert runtime.state_get(key) == json.dumps(value)
    assert runtime.fact_count() == sum(len(r.facts) for r in records)
    assert all(count > 0 for count in operations.values())
    assert end - warm < LEAK_MB
