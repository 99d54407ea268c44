"""Many Python threads sharing one KelRuntime."""
import json
import threading

from conftest import proposal, tool, write

THREADS = 8
PROPOSALS_PER_THREAD = 500


def test_eight_threads_each_executing_500_proposals_lose_no_state_change(kel):
    runtime = kel.KelRuntime()
    runtime.register_tool("lookup")
    failures = []

    def worker(t):
        try:
            for i in range(PROPOSALS_PER_THREAD):
                text = proposal(write(f"w{t}-{i}", f"k{t}-{i}", i), tool(f"t{t}-{i}", "lookup", {"n": i}),
                                pid=f"p{t}-{i}")
                out = json.loads(runtime.execute_proposal(text, lambda name, params: params))
                if [r["status"] for r in out["results"]] != ["succeeded", "succeeded"]:
                    failures.append(out)
                if i % 100 == 0:  # the synchronous methods run alongside the proposals
                    runtime.state_set(f"py{t}-{i}", str(i))
        except BaseException as e:  # noqa: B902
            failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    keys = set(runtime.state_keys())
    assert {f"k{t}-{i}" for t in range(THREADS) for i in range(PROPOSALS_PER_THREAD)} <= keys
    assert len(keys) == THREADS * PROPOSALS_PER_THREAD + THREADS * 5
    assert runtime.state_get("k7-499") == "499"
