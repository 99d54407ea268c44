"""Memory methods: facts, queries, contexts and the memory file."""
import inspect
import json
import pathlib
import socket

import pytest

MEMORY_SIGNATURES = {
    "add_fact": "(subject, body, kind, _confidence=None)",
    "query_facts": "(query, k=None)",
    "fact_count": "()",
    "build_context": "(query, model_context_window=None)",
    "build_context_fast": "(query, model_context_window=None)",
    "persist_memory": "(path)",
    "load_memory": "(path)",
}


@pytest.mark.parametrize("name,signature", MEMORY_SIGNATURES.items())
def test_signature(runtime, name, signature):
    assert str(inspect.signature(getattr(runtime, name))) == signature


def test_methods_follow_the_state_methods_in_class_order(kel):
    names = list(vars(kel.KelRuntime))
    assert names.index("state_keys") + 1 == names.index("add_fact")
    assert names[names.index("add_fact"):names.index("add_fact") + 5] == [
        "add_fact", "query_facts", "fact_count", "build_context", "build_context_fast"]
    assert names.index("ingest_skill") + 3 == names.index("persist_memory")


def test_docstrings(kel):
    assert kel.KelRuntime.build_context.__doc__ == (
        "Build the full 4-layer context for a query. When `model_context_window`\n"
        "is provided, dynamically sizes the assembly budget based on the model's\n"
        "context window; otherwise uses the fixed 8K default.")
    assert kel.KelRuntime.build_context_fast.__doc__ == (
        "Build context in Fast mode for latency-sensitive paths (voice, real-time).\n"
        "Skips: embedding flush, skill lookup, PPR-based scoring, known unknowns.")
    assert kel.KelRuntime.add_fact.__doc__ is None


def test_add_fact_counts_and_numbers_ids_from_the_count(runtime):
    assert runtime.fact_count() == 0
    assert runtime.add_fact("city", "Paris", "pattern") == 1
    assert runtime.add_fact("city", "Lyon", "Constraint", 0.3) == 2
    assert runtime.add_fact("budget", "stay under $5", "constraint", None) == 3
    context = runtime.build_context_fast("anything")
    assert "\u26a0\ufe0f [py-2] budget: stay under $5" in context
    assert "- [py-0] [usr] city: Paris" in context
    assert "- [py-1] [usr] city: Lyon" in context  # Constraint with a capital C is a plain fact


@pytest.mark.parametrize("call,error", [
    (lambda r: r.add_fact("s", "b", "k", "high"), TypeError),
    (lambda r: r.add_fact("s", "b"), TypeError),
    (lambda r: r.query_facts("q", -1), OverflowError),
    (lambda r: r.build_context(1), TypeError),
])
def test_argument_errors(runtime, call, error):
    with pytest.raises(error):
        call(runtime)


def test_query_facts(runtime):
    assert runtime.query_facts("database") == "[]"
    runtime.add_fact("db", "database error in prod", "pattern")
    runtime.add_fact("x", "the database is fine", "pattern")
    runtime.add_fact("y", "no errors today", "pattern")
    runtime.add_fact("z", "deploy done", "pattern")
    ranked = json.loads(runtime.query_facts("database error"))
    assert [f["subject"] for f in ranked][:1] == ["db"]
    assert all(list(f) == ["body", "confidence", "subject"] for f in ranked)
    assert all(isinstance(f["confidence"], float) for f in ranked)
    assert len(json.loads(runtime.query_facts("database error", 1))) == 1
    assert runtime.query_facts("database error", 0) == "[]"
    text = runtime.query_facts("database error", 1)
    assert text.startswith('[{"body":"database error in prod","confidence":')


@pytest.mark.parametrize("window,listed", [(None, 3), (0, 3), (5000, 3), (4096, 1)])
def test_context_budget_from_the_window(runtime, window, listed):
    for i in range(3):
        runtime.add_fact(f"k{i}", "x" * 400, "pattern")
    context = runtime.build_context_fast("q", window)
    assert context.count("\n- [py-") + context.startswith("- [py-") == listed


def test_context_lists_each_fact_once(runtime):
    runtime.add_fact("city", "Paris", "pattern")
    first = runtime.build_context("city")
    assert first == "## Current Facts\n- [py-0] [usr] city: Paris"
    assert runtime.build_context("city") == ""
    assert runtime.build_context_fast("city") == ""


def test_persist_and_load_round_trip(runtime, kel, tmp_path):
    path = tmp_path / "memory.json"
    runtime.persist_memory(str(path))
    assert path.read_text() == "[]"
    runtime.add_fact("rule", "never deploy on friday", "constraint")
    runtime.add_fact("code", "fn main() {}", "pattern")
    runtime.add_fact("cfg", '{"a": 1}', "pattern")
    runtime.ingest_skill("login", "click()", "web", "", "*/login", ["sign in"], "Logs in")
    runtime.report_outcome("login", "fail")
    runtime.persist_memory(str(path))
    entries = json.loads(path.read_text())
    assert [(e["subject"], e["kind"], e["content_type"]) for e in entries] == [
        ("rule", "constraint", "natural_language"),
        ("code", "pattern", "code"),
        ("cfg", "pattern", "structured_data"),
        ("login", "skill", "code"),
        ("skill_trigger:login", "pattern", "natural_language"),
    ]
    assert path.read_text().startswith('[\n  {\n    "body": "never deploy on friday",\n')

    other = kel.KelRuntime()
    assert other.load_memory(str(path)) == 5
    assert other.fact_count() == 4
    assert "\u26a0\ufe0f [loaded-0] rule: never deploy on friday" in other.build_context_fast("x")
    skills = json.loads(other.list_skills())
    assert [s["name"] for s in skills] == ["login"]
    assert skills[0]["stats"]["fail_count"] == 1
    other.persist_memory(str(path))
    assert json.loads(path.read_text()) == entries
    assert other.add_fact("next", "fact", "pattern") == 5  # ids follow the fact count


RUST = ("pub fn parse_{0}(input: &str) -> Result<{1}, Error> {{\n    let mut parser = {1}::new();\n"
        "    parser.read(input)?;\n    Ok(parser)\n}}")
PYTHON = ("def load_{0}(self, path):\n    import json\n    if path is None:\n        return None\n"
          "    return self.read_{0}(path)")
GO = ("func Fetch{1}(ctx context.Context) error {{\n\tclient := fmt.Sprintf(\"%s\", \"{0}\")\n"
      "\treturn nil\n}}")
PROSE = "The {0} report for {1} is reviewed every {2} by the {3} team before it is filed."
WORDS = ["config", "invoice", "session", "payload", "ledger", "schedule", "profile", "archive",
         "token", "metric", "upload", "cursor", "budget", "channel", "record", "index", "queue",
         "template", "import", "export"]
QUERIES = ["parse config", "fn parse invoice", "def load session self", "func fetch payload",
           "let mut parser", "return None path", "error context", "ledger report reviewed",
           "who reviews the budget report", "import json", "deploy the service", "ship release",
           "Sprintf client", "quarterly archive"]


def corpus_memory(kel):
    """540 facts (code in Rust, Python and Go among them), two skills and an old version."""
    rt = kel.KelRuntime()
    for i in range(480):
        rt.add_fact(f"report {i % 37}", PROSE.format(WORDS[i % 20], WORDS[(i * 7) % 20],
                                                     ["week", "month", "quarter"][i % 3],
                                                     WORDS[(i * 3) % 20]), "pattern")
    for i, word in enumerate(WORDS):
        for template in (RUST, PYTHON, GO):
            rt.add_fact(f"code {word}", template.format(word, word.capitalize() + str(i)), "pattern")
    rt.ingest_skill("deploy", "ship()", "web", "", "*/deploy", ["deploy", "ship"], "Ships", None)
    rt.ingest_skill("deploy", "ship(v=2)", "web", "", "*/deploy", ["deploy", "ship"], "Ships",
                    "deploy")
    rt.ingest_skill("tag", "tag()", "web", "", "", ["release"], "Tags a release", None)
    return rt


def test_a_loaded_memory_retrieves_and_consolidates_as_the_saved_one(kel, tmp_path):
    saved = corpus_memory(kel)
    path, again = tmp_path / "memory.json", tmp_path / "again.json"
    saved.persist_memory(str(path))
    entries = json.loads(path.read_text())
    assert [e["kind"] for e in entries].count("superseded_skill") == 1
    assert {e["content_type"] for e in entries} == {"natural_language", "code"}
    loaded = kel.KelRuntime()
    assert loaded.load_memory(str(path)) == len(entries)
    for query in QUERIES:
        assert loaded.query_facts(query, k=20) == saved.query_facts(query, k=20), query
    assert loaded.fact_count() == saved.fact_count()
    loaded.persist_memory(str(again))
    assert again.read_text() == path.read_text()
    assert loaded.consolidate() == saved.consolidate()
    assert json.loads(loaded.consolidate())["total_nodes"] == len(entries)


def test_a_file_written_before_the_links_still_loads(runtime, tmp_path):
    """No "trigger" or "supersedes" members and no superseded versions: the skill comes back
    once, and no entry of its trigger's name is loaded as a fact."""
    skill = {"name": "login", "code": "click()", "platform": "web", "description": "Logs in",
             "trigger": {"persona": "", "url_pattern": "*/login", "task_keywords": ["sign in"]}}
    path = tmp_path / "old.json"
    path.write_text(json.dumps([
        {"body": "never on friday", "content_type": "natural_language", "kind": "constraint",
         "subject": "rule"},
        {"body": json.dumps(skill), "content_type": "code", "kind": "skill", "subject": "login"},
        {"body": " */login sign in", "content_type": "natural_language", "kind": "pattern",
         "subject": "skill_trigger:login"},
        {"body": "fn main() { let mut x = 1; }", "content_type": "code", "kind": "pattern",
         "subject": "code"}], indent=2))
    assert runtime.load_memory(str(path)) == 4
    assert runtime.fact_count() == 3  # the constraint, the code and the remade trigger
    assert [s["name"] for s in json.loads(runtime.list_skills())] == ["login"]
    assert json.loads(runtime.query_facts("main"))[0]["subject"] == "code"


def test_load_memory_errors_keep_the_memory(runtime, tmp_path):
    runtime.add_fact("keep", "me", "pattern")
    missing = tmp_path / "missing.json"
    with pytest.raises(IOError) as raised:
        runtime.load_memory(str(missing))
    assert str(raised.value) == f"{missing}: No such file or directory (os error 2)"
    bad = tmp_path / "object.json"
    bad.write_text("{}")
    with pytest.raises(ValueError) as not_array:
        runtime.load_memory(str(bad))
    assert "line 1 column" in str(not_array.value)
    bad.write_bytes(b'["\xff"]')
    with pytest.raises(IOError):
        runtime.load_memory(str(bad))
    assert runtime.fact_count() == 1


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(path))


# What lies at the path (made by the function), the exception and the reason after the path.
UNREADABLE_MEMORY_FILES = [
    ("missing", lambda path: None, OSError, "No such file or directory (os error 2)"),
    ("socket", make_socket, OSError, "No such device or address (os error 6)"),
    ("directory", pathlib.Path.mkdir, OSError, "not a regular file"),
    ("latin-1", lambda path: path.write_bytes(b'["caf\xe9"]'), OSError,
     "stream did not contain valid UTF-8"),
    ("object", lambda path: path.write_text("{}"), ValueError,
     "invalid type: map, expected a sequence at line 1 column 0"),
    ("object after a line feed", lambda path: path.write_text("\n{}"), ValueError,
     "invalid type: map, expected a sequence at line 1 column 1"),
]


@pytest.mark.parametrize("name, make, error, reason", UNREADABLE_MEMORY_FILES,
                         ids=[case[0] for case in UNREADABLE_MEMORY_FILES])
def test_load_memory_errors_name_the_path(runtime, tmp_path, name, make, error, reason):
    path = tmp_path / "m"
    make(path)
    with pytest.raises(error) as raised:
        runtime.load_memory(str(path))
    assert str(raised.value) == f"{path}: {reason}"


def test_memory_file_errors_quote_an_over_long_path_cut(runtime, tmp_path):
    path = str(tmp_path / ("x" * 100_000))
    with pytest.raises(OSError) as loading:
        runtime.load_memory(path)
    assert str(loading.value) == path[:256] + " [cut]: File name too long (os error 36)"
    with pytest.raises(OSError) as persisting:
        runtime.persist_memory(path)
    assert str(persisting.value) == "cannot write " + path[:256] + " [cut]: File name too long"


def test_load_memory_entries(runtime, tmp_path):
    path = tmp_path / "m.json"
    runtime.add_fact("gone", "after loading", "pattern")
    path.write_text("[]")
    assert runtime.load_memory(str(path)) == 0
    assert runtime.fact_count() == 0
    path.write_text('[1, {"kind": "constraint"}]')
    assert runtime.load_memory(str(path)) == 2
    assert runtime.fact_count() == 2
    assert "\u26a0\ufe0f [loaded-1] : " in runtime.build_context_fast("q")


def test_persist_memory_to_a_missing_directory_raises_ioerror(runtime, tmp_path):
    with pytest.raises(IOError):
        runtime.persist_memory(str(tmp_path / "no" / "such" / "m.json"))
