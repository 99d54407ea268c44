"""A first tour of kel_runtime: state, tools, a proposal with a rollback, verification and ranking.

Run it with `bash scripts/run-example.sh`, or with the module on the path:
    PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py
"""
import json

import kel_runtime

CATALOGUE = {"espresso": 2.5, "croissant": 1.8}


def tool_fn(name, params_json):
    """Tools the runtime does not handle itself arrive here: a name and JSON parameters, JSON back."""
    params = json.loads(params_json)
    if name == "price_lookup":
        item = params["item"]
        if item not in CATALOGUE:
            raise KeyError(item)
        return json.dumps({"item": item, "price": CATALOGUE[item]})
    raise ValueError(f"no such tool: {name}")


def show(title, value):
    print(f"\n== {title}")
    print(json.dumps(value, indent=2) if not isinstance(value, str) else value)


def action_table(result):
    for r in result["results"]:
        detail = r.get("error") or json.dumps(r.get("output"))
        print(f"  {r['action_id']:<10} {r['status']:<10} {detail}")


def main():
    rt = kel_runtime.KelRuntime()
    rt.register_agent_basics()          # read_file, list_dir, find_files, grep_files, calculate, ...
    rt.register_tool("price_lookup")    # a tool answered by tool_fn
    rt.register_policy("no-shell", "deny_tool", target="shell")
    rt.state_set("order", json.dumps({"items": []}))

    good = {
        "id": "order-1",
        "source": "quickstart",
        "actions": [
            {"id": "price", "type": "tool_call", "tool": "price_lookup", "parameters": {"item": "espresso"}},
            {"id": "write", "type": "state_write", "parameters": {"key": "order", "value": {"items": ["espresso"]}},
             "state_dependencies": ["order"]},
            {"id": "check", "type": "assertion", "parameters": {"key": "order", "expected": {"items": ["espresso"]}},
             "state_dependencies": ["order"]},
        ],
    }
    result = json.loads(rt.execute_proposal(json.dumps(good), tool_fn))
    print("== order-1: price lookup, state write, assertion")
    action_table(result)
    print("  state['order'] =", rt.state_get("order"))

    failing = {
        "id": "order-2",
        "actions": [
            {"id": "add", "type": "state_write", "parameters": {"key": "order", "value": {"items": ["espresso", "tea"]}},
             "state_dependencies": ["order"]},
            {"id": "tea-price", "type": "tool_call", "tool": "price_lookup", "parameters": {"item": "tea"},
             "state_dependencies": ["order"]},
        ],
    }
    result = json.loads(rt.execute_proposal(json.dumps(failing), tool_fn))
    print("\n== order-2: the tool fails, the run aborts and its write is rolled back")
    action_table(result)
    print("  state['order'] =", rt.state_get("order"))
    print("  events logged so far:", rt.event_count())

    risky = {"id": "risky", "actions": [{"id": "sh", "type": "tool_call", "tool": "shell", "parameters": {}}]}
    show("verify_proposal(risky): checked against this runtime's state and tools, not run",
         json.loads(rt.verify_proposal(json.dumps(risky))))
    rt.register_tool("shell")
    print("\n== risky, executed after registering 'shell': the policy rejects it")
    action_table(json.loads(rt.execute_proposal(json.dumps(risky), tool_fn)))

    lookup = {"id": "lookup", "type": "tool_call", "tool": "price_lookup", "parameters": {"item": "croissant"}}
    store = {"id": "store", "type": "state_write", "parameters": {"key": "last_price", "value": 1.8}}
    candidates = [
        {"id": "two-steps", "actions": [lookup, store]},
        {"id": "with-shell", "actions": [lookup, {"id": "sh", "type": "tool_call", "tool": "shell"}]},
        {"id": "one-step", "actions": [store]},
    ]
    ranked = json.loads(kel_runtime.rank_proposals(json.dumps(candidates), tools=["price_lookup"]))
    print("\n== rank_proposals: best first")
    for r in ranked:
        print(f"  {candidates[r['index']]['id']:<11} score {r['score']:.3f}  actions {r['action_count']}  "
              f"valid {r['valid']}  ~{r['token_estimate']} tokens")


if __name__ == "__main__":
    main()
