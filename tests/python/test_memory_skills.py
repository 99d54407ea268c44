"""Skill methods: storing, finding, listing, outcomes and evolution domains."""
import inspect
import json

import pytest

SKILL_SIGNATURES = {
    "ingest_skill": "(name, code, platform, persona, url_pattern, task_keywords, description, "
                    "supersedes=None)",
    "find_skill": "(persona, url, task, max_results=None)",
    "report_outcome": "(skill_name, outcome)",
    "ingest_distilled_skills": "(skills_json)",
    "list_skills": "(domain=None)",
    "domains_needing_evolution": "(threshold=None)",
}


@pytest.mark.parametrize("name,signature", SKILL_SIGNATURES.items())
def test_signature(runtime, name, signature):
    assert str(inspect.signature(getattr(runtime, name))) == signature


def test_docstrings(kel):
    assert kel.KelRuntime.ingest_distilled_skills.__doc__ == "Ingest distilled skills into the memory graph."
    assert kel.KelRuntime.list_skills.__doc__ == "List all skills in the memory graph."
    assert kel.KelRuntime.domains_needing_evolution.__doc__ == "Get domains needing skill evolution."
    assert kel.KelRuntime.find_skill.__doc__ is None


def distilled(name, scope="global"):
    return {"name": name, "description": f"does {name}", "when_to_apply": "", "scope": scope,
            "source": "trace", "domain": "x",
            "trigger": {"persona": "", "url_pattern": "", "task_keywords": []}}


def test_find_skill_without_skills_is_null_and_list_is_empty(runtime):
    assert runtime.find_skill("", "", "anything") == "null"
    assert runtime.list_skills() == "[]"


def test_ingest_and_find(runtime):
    assert runtime.ingest_skill("login", "click()", "web", "", "*/login*", ["sign"], "Logs in") == 0
    assert runtime.ingest_skill("logout", "", "web", "", "", [], "Logs out") == 2
    matches = json.loads(runtime.find_skill("", "https://x/login", "sign me in"))
    assert len(matches) == 1  # max_results defaults to 1
    assert list(matches[0]) == ["code", "description", "match_score", "name", "platform", "stats"]
    assert matches[0]["name"] == "login"
    assert list(matches[0]["stats"]) == ["broken_for_repair", "degraded", "fail_count",
                                         "success_count"]
    assert len(json.loads(runtime.find_skill("", "", "", 5))) == 2
    with pytest.raises(TypeError):
        runtime.ingest_skill("n", "", "web", "", "", "not a list", "d")


def test_report_outcome(runtime):
    runtime.ingest_skill("s", "", "web", "", "", [], "d")
    with pytest.raises(ValueError) as bad:
        runtime.report_outcome("s", "Success")
    assert str(bad.value) == "outcome must be 'success' or 'fail'"
    with pytest.raises(ValueError) as missing:
        runtime.report_outcome("nobody", "fail")
    assert str(missing.value) == "skill 'nobody' not found"
    runtime.report_outcome("s", "fail")
    assert runtime.report_outcome("s", "fail") == (
        '{"success_count":0,"fail_count":2,"degraded":false,"broken_for_repair":false}')
    assert runtime.report_outcome("s", "fail") == (
        '{"success_count":0,"fail_count":3,"degraded":true,"broken_for_repair":true}')
    assert runtime.find_skill("", "", "", 5) == "null"  # degraded skills are not found
    assert runtime.domains_needing_evolution() == ["global"]
    assert runtime.domains_needing_evolution(0.0) == []


def test_domains_need_more_than_two_outcomes(runtime):
    runtime.ingest_distilled_skills(json.dumps([distilled("a", {"domain": "web"})]))
    runtime.report_outcome("a", "fail")
    runtime.report_outcome("a", "fail")
    assert runtime.domains_needing_evolution() == []
    runtime.report_outcome("a", "fail")
    assert runtime.domains_needing_evolution() == ["web"]


def test_ingest_distilled_and_list_by_domain(runtime):
    skills = [distilled("g"), distilled("w", {"domain": "web"}), distilled("W", {"domain": "Web"})]
    assert runtime.ingest_distilled_skills(json.dumps(skills)) == 3
    names = lambda text: [s["name"] for s in json.loads(text)]
    assert names(runtime.list_skills()) == ["g", "w", "W"]
    assert names(runtime.list_skills("web")) == ["g", "w"]
    listed = json.loads(runtime.list_skills())[0]
    assert list(listed) == sorted(listed)
    assert listed["platform"] == "distilled"
    with pytest.raises(ValueError):
        runtime.ingest_distilled_skills('[{"name": "missing the rest"}]')
    assert runtime.ingest_distilled_skills("[]") == 0


def test_superseding_a_skill_of_the_same_name_keeps_the_new_one(runtime):
    runtime.ingest_skill("s", "v1", "web", "", "", [], "first")
    runtime.ingest_skill("s", "v2", "web", "", "", [], "second", "s")
    assert [s["code"] for s in json.loads(runtime.list_skills())] == ["v2"]
    assert json.loads(runtime.find_skill("", "", ""))[0]["code"] == "v2"
