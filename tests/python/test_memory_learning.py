"""consolidate, distill_skills, evolve_skills, repair_skill and infer_with_context(_tracked)
against the fake provider: the prompts and requests the provider receives, what is stored, and
the interpreter lock that consolidate keeps."""
import inspect
import json

import pytest

from conftest import proposal, tool
from inference_support import home, openai_reply, remote  # noqa: F401

REPORT_KEYS = ["expired_pruned", "superseded_gc", "stale_embeddings_removed", "nodes_embedded",
               "domains_evolved", "total_nodes", "total_edges", "embedding_coverage",
               "trajectory_insights", "model_insights", "turns_compacted", "summaries_created",
               "conv_facts_extracted"]

SKILL = {"name": "check_status", "description": "Check the status first", "when_to_apply": "always",
         "scope": {"domain": "web"}, "source": "evolution", "domain": "web",
         "trigger": {"persona": "", "url_pattern": "", "task_keywords": []}, "code": ""}

# The prompts read as code or reasoning to the router, which then asks for these capabilities.
CAPABILITIES = ("generate", "code", "reasoning")

FAILED = [{"kind": "action_failed", "action_id": "a1", "tool": "fetch", "data": {"error": "404"}}]


@pytest.fixture(autouse=True)
def only_the_fake_provider_is_keyed(monkeypatch):
    """These calls name no model: with a built-in provider's key set (the secret-search run sets
    them all), the router could choose that provider instead of the fake one."""
    for name in ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "ELEVENLABS_API_KEY"):
        monkeypatch.delenv(name, raising=False)


def sent_body(provider, n=-1):
    return json.loads(provider.requests()[n]["body"])


def user_text(body):
    return body["messages"][-1]["content"]


@pytest.mark.parametrize("name, signature, doc", [
    ("consolidate", "()",
     "Run memory consolidation (\"dream\") pass.\n"
     "Returns JSON ConsolidationReport with stats on pruning, GC, embedding, and evolution.\n\n"),
    ("distill_skills", "(events_json)", "Distill skills from execution trace events."),
    ("repair_skill", "(skill_name)", "Repair a degraded skill using local inference.\n"
     "Returns the repaired code, or None if repair fails or skill isn't broken."),
    ("evolve_skills", "(events_json, domain)",
     "Evolve skills for a domain based on failed trace events.\n"
     "Returns JSON array of newly generated DistilledSkill objects and ingests them."),
    ("infer_with_context", "(prompt, model=None, max_tokens=None)",
     "Generate text grounded with memory context from the memgine. Returns plain text."),
    ("infer_with_context_tracked", "(prompt, model=None, max_tokens=None)",
     "Generate text grounded with memory context, with full tracking. Returns JSON."),
])
def test_signatures_and_docstrings(kel, name, signature, doc):
    method = getattr(kel.KelRuntime(), name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__.startswith(doc)
    if name == "consolidate":
        assert len(method.__doc__[len(doc):].split("\n")) == 4


def test_consolidate_reports_thirteen_keys_in_order(kel):
    rt = kel.KelRuntime()
    rt.add_fact("city", "Paris", "fact")
    text = rt.consolidate()
    assert " " not in text
    report = json.loads(text)
    assert list(report) == REPORT_KEYS
    assert report["total_nodes"] == 1 and report["domains_evolved"] == []
    assert report["trajectory_insights"] == report["model_insights"] == 0


def test_bad_events_raise_value_error_before_an_engine_is_built(kel, home):
    rt = kel.KelRuntime()
    for method in (rt.distill_skills, lambda text: rt.evolve_skills(text, "web")):
        with pytest.raises(ValueError):
            method("{not json")
        with pytest.raises(ValueError):
            method('{"kind": "action_failed"}')
    assert not (home / ".kel").exists()


def test_distill_skills_of_nothing_sends_nothing(kel, remote):
    provider = remote([], capabilities=CAPABILITIES)
    assert kel.KelRuntime().distill_skills("[]") == "[]"
    assert provider.requests() == []


def test_distill_skills_returns_what_the_model_proposes_and_stores_nothing(kel, remote):
    reply = openai_reply("Sure:\n```json\n" + json.dumps([SKILL]) + "\n```")
    provider = remote([reply], capabilities=CAPABILITIES)
    rt = kel.KelRuntime()
    events = [{"kind": "action_succeeded", "action_id": "a1", "tool": "fetch", "data": {"n": 1}}]
    skills = json.loads(rt.distill_skills(json.dumps(events)))
    assert [s["name"] for s in skills] == ["check_status"]
    body = sent_body(provider)
    assert "- [a1] tool=fetch, data={\"n\":1}" in user_text(body)
    assert body["temperature"] == 0.3 and body["max_tokens"] == 1024
    assert rt.list_skills() == "[]"


def test_evolve_skills_works_on_the_runtimes_skills_and_counters(kel, remote):
    provider = remote([openai_reply(json.dumps([SKILL]))], capabilities=CAPABILITIES)
    rt = kel.KelRuntime()
    rt.ingest_skill("fetch_page", "", "web", "", "", [], "Fetch the page", None)
    rt.ingest_distilled_skills(json.dumps([dict(SKILL, name="retry", description="Retry later")]))
    for _ in range(3):
        rt.report_outcome("retry", "fail")
    assert rt.domains_needing_evolution() == ["web"]
    skills = json.loads(rt.evolve_skills(json.dumps(FAILED), "web"))
    assert [s["name"] for s in skills] == ["check_status"]
    prompt = user_text(sent_body(provider))
    assert ("## Current Skills\n- [global] fetch_page: Fetch the page\n- [web] retry: Retry later\n"
            "\n## Recent Failures\n- tool=fetch, error=404\n") in prompt
    assert rt.domains_needing_evolution() == []
    assert [s["name"] for s in json.loads(rt.list_skills("web"))] == ["fetch_page", "retry",
                                                                      "check_status"]


def test_evolve_skills_without_failures_stores_nothing(kel, remote):
    provider = remote([], capabilities=CAPABILITIES)
    rt = kel.KelRuntime()
    assert rt.evolve_skills('[{"kind": "action_succeeded"}]', "web") == "[]"
    assert provider.requests() == [] and rt.list_skills() == "[]"


def test_repair_skill_sends_the_repair_prompt_and_stores_nothing(kel, remote):
    provider = remote([openai_reply("```\nfixed()\n```")], capabilities=CAPABILITIES)
    rt = kel.KelRuntime()
    rt.ingest_skill("healthy", "ok()", "web", "", "", [], "fine", None)
    assert rt.repair_skill("healthy") is None
    assert rt.repair_skill("missing") is None
    assert provider.requests() == []
    rt.ingest_skill("login", "click()\nwait()", "web", "agent", "*.example.com/*",
                    ["sign \"in\"", "log"], "Log the user in", None)
    for _ in range(3):
        rt.report_outcome("login", "fail")
    assert rt.repair_skill("login") == "```\nfixed()\n```"
    body = sent_body(provider)
    assert user_text(body) == (
        "The following login skill is failing (success: 0, fail: 3).\nCurrent code:\n```\n"
        "click()\nwait()\n```\n\nTrigger: persona=agent, url=*.example.com/*, "
        "keywords=[\"sign \\\"in\\\"\", \"log\"]\nDescription: Log the user in\n\n"
        "Suggest a revised version of the code that is more likely to succeed. "
        "Output ONLY the revised code, no explanation.")
    assert body["temperature"] == 0.3 and body["max_tokens"] == 1024
    assert json.loads(rt.list_skills())[1]["code"] == "click()\nwait()"


def test_repair_skill_gives_none_when_generation_fails(kel, remote):
    remote([{"status": 500, "body": "down"}] * 4, capabilities=CAPABILITIES)
    rt = kel.KelRuntime()
    rt.ingest_skill("login", "x", "web", "", "", [], "d", None)
    for _ in range(3):
        rt.report_outcome("login", "fail")
    assert rt.repair_skill("login") is None


def test_infer_with_context_sends_the_memory_context(kel, remote):
    provider = remote([openai_reply("Paris."), openai_reply('{"x":1}')],
                      capabilities=CAPABILITIES)
    rt = kel.KelRuntime()
    assert rt.infer_with_context("hello", "fake/model:latest") == "Paris."  # no memory: no context
    assert sent_body(provider, 0)["messages"] == [{"content": "hello", "role": "user"}]
    rt.add_fact("capital", "Paris is the capital of France", "fact")
    tracked = json.loads(rt.infer_with_context_tracked("which capital", "fake/model:latest", 7))
    assert tracked["text"] == '{"x":1}'
    body = sent_body(provider, 1)
    assert body["max_tokens"] == 7
    assert body["messages"][0]["role"] == "system"
    assert "Paris is the capital of France" in body["messages"][0]["content"]
    assert body["messages"][1] == {"content": "which capital", "role": "user"}


def test_distill_skills_against_llama_server(kel, home, llama_server):
    """The whole road: the router picks the served model, whose reply holds no JSON."""
    from inference_support import MODEL_ID, remote_schema

    server = llama_server("sk-fake")
    kel.KelRuntime().register_model(json.dumps(remote_schema(server.port, capabilities=CAPABILITIES)))
    events = [{"kind": "action_succeeded", "action_id": "a1", "tool": "fetch", "data": {}}]
    assert kel.KelRuntime().distill_skills(json.dumps(events)) == "[]"
    profiles = (home / ".kel" / "models" / "outcome_profiles.json").read_text()
    assert MODEL_ID in profiles
