"""The platform adapter methods: their face, argument conversions, date texts and answers."""
import inspect
import json
import stat
import time

import pytest

PLATFORM_SIGNATURES = {
    "secret_put": "(key, value, service=None)",
    "secret_get": "(key, service=None)",
    "secret_delete": "(key, service=None)",
    "secret_status": "(key, service=None)",
    "secret_available": "()",
    "permission_status": "(domain, target_bundle_id=None)",
    "permission_request": "(domain, target_bundle_id=None)",
    "permission_explain": "(domain, target_bundle_id=None)",
    "permission_domains": "()",
    "accounts_list": "()",
    "accounts_open": "(account_id=None)",
    "calendar_list": "()",
    "calendar_events": "(start_rfc3339, end_rfc3339, calendar_ids=None)",
    "contacts_containers": "()",
    "contacts_find": "(query, limit=50, container_ids=None)",
    "mail_accounts": "()",
    "mail_inbox": "(account_ids=None)",
    "mail_send": "(send_request_json)",
    "health_status": "()",
    "health_sleep": "(start_rfc3339, end_rfc3339)",
    "health_workouts": "(start_rfc3339, end_rfc3339)",
    "health_activity": "(start_ymd, end_ymd)",
}

SECRET_DOCS = {
    "secret_put": "Store a UTF-8 secret. Replaces any existing value at (service, key).",
    "secret_get": "Read a UTF-8 secret. Raises if not found.",
    "secret_delete": "Delete a secret (idempotent).",
    "secret_status": "Check if a secret exists without revealing the value.",
    "secret_available": "Is an OS secret store backend available on this host?",
}


def test_methods_stand_between_event_count_and_verify_proposal_with_their_signatures(kel, runtime):
    names = list(vars(kel.KelRuntime))
    ours = [n for n in names if n in PLATFORM_SIGNATURES]
    assert ours == list(PLATFORM_SIGNATURES)
    assert names.index("event_count") < names.index("secret_put")
    assert names.index("health_activity") < names.index("verify_proposal")
    for name, signature in PLATFORM_SIGNATURES.items():
        assert str(inspect.signature(getattr(runtime, name))) == signature, name
        expected_doc = SECRET_DOCS.get(name, "")
        assert (getattr(kel.KelRuntime, name).__doc__ or "") == expected_doc, name


def envelope(method, *args, **kwargs):
    text = method(*args, **kwargs)
    answer = json.loads(text)
    assert text == json.dumps(answer, separators=(",", ":"), ensure_ascii=False)  # compact
    return answer


def test_contacts_find_limit_defaults_to_50_and_refuses_none_and_out_of_range(runtime):
    assert envelope(runtime.contacts_find, "q")["total"] == 0
    assert envelope(runtime.contacts_find, "", 0, container_ids=("a", "a", ""))["contacts"] == []
    assert envelope(runtime.contacts_find, "q", limit=True)["backend"] == "windows_contacts"
    with pytest.raises(TypeError, match="^argument 'limit': "):
        runtime.contacts_find("q", None)
    with pytest.raises(TypeError, match="^argument 'limit': "):
        runtime.contacts_find("q", 1.5)
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            runtime.contacts_find("q", bad)
    assert envelope(runtime.contacts_find, "q", 2**64 - 1)["total"] == 0


@pytest.mark.parametrize("call", [
    lambda r, ids: r.mail_inbox(ids),
    lambda r, ids: r.calendar_events("2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", ids),
    lambda r, ids: r.contacts_find("q", 5, ids),
])
def test_id_lists_take_none_lists_and_tuples_but_never_a_str(runtime, call):
    answers = {call(runtime, ids) for ids in (None, [], ["a", "b"], ("a",))}
    assert len(answers) == 1
    with pytest.raises(TypeError, match="^argument '[a-z_]+_ids': Can't extract `str` to `Vec`$"):
        call(runtime, "ab")
    with pytest.raises(TypeError, match="^argument '[a-z_]+_ids': "):
        call(runtime, [1])


@pytest.mark.parametrize("method, start, end, message", [
    ("health_sleep", "2024-05-01", "2024-05-02T00:00:00Z", "parse start: premature end of input"),
    ("health_sleep", "nope", "also bad", "parse start: input contains invalid characters"),
    ("health_sleep", "2024-05-01T00:00:00Z", "2024-05-01T25:00:00Z",
     "parse end: input is out of range"),
    ("health_workouts", "2024-05-01T00:00:00Z", "2024-05-01T00:00:00Zx",
     "parse end: trailing input"),
    ("calendar_events", "2024-02-30T00:00:00Z", "2024-05-01T00:00:00Z",
     "parse start: input is out of range"),
    ("health_activity", "2024-05-01", "2024-05-02T10:00:00Z", "parse end: trailing input"),
    ("health_activity", "2024-05-01", "2024/05/02", "parse end: input contains invalid characters"),
    ("health_activity", "", "2024-05-02", "parse start: premature end of input"),
])
def test_date_texts_that_do_not_read_raise_value_error_start_first(runtime, method, start, end,
                                                                   message):
    with pytest.raises(ValueError) as error:
        getattr(runtime, method)(start, end)
    assert str(error.value) == message


@pytest.mark.parametrize("method, start, end", [
    ("health_sleep", "2024-05-01T10:00:00Z", "2024-05-01T08:00:00+02:00"),
    ("health_workouts", "2024-05-02T00:00:00.5Z", "2024-05-01T00:00:00-07:30"),
    ("calendar_events", "2024-05-01t10:00:00+02:00", "2023-01-01T00:00:00Z"),
    ("health_activity", "2024-05-02", "2024-05-01"),
])
def test_good_date_texts_reach_the_backend_even_when_the_end_is_first(runtime, method, start, end):
    answer = envelope(getattr(runtime, method), start, end)
    assert answer["available"] is False


def test_envelopes_come_out_compact_with_sorted_keys(runtime, keyring):
    # (the keyring: GLib keeps the first session bus it reaches, so no secret call may come
    # before the private one is in place)
    cases = {
        runtime.mail_accounts: ["accounts", "available", "backend", "reason"],
        runtime.mail_inbox: ["available", "backend", "reason", "summaries"],
        runtime.calendar_list: ["available", "backend", "calendars", "reason"],
        runtime.contacts_containers: ["available", "backend", "containers", "reason"],
        runtime.health_status: ["available", "backend", "guidance", "paired", "reason"],
        runtime.accounts_list: ["accounts", "available", "provider", "reason"],
        runtime.permission_domains: ["domains"],
        runtime.secret_available: ["available"],
    }
    for method, keys in cases.items():
        assert list(envelope(method)) == keys, method.__name__
    assert runtime.accounts_list().startswith('{"accounts":[],"available":false,"provider":"gnome",')


@pytest.mark.parametrize("text, message", [
    ("not json", "parse SendRequest: expected ident at line 1 column 2"),
    ("{}", "parse SendRequest: missing field `account_id` at line 1 column 2"),
    ('{"account_id":"a","to":"b","subject":"s","body":"b"}',
     'parse SendRequest: invalid type: string "b", expected a sequence at line 1 column 26'),
])
def test_mail_send_reports_an_unreadable_request_as_runtime_error_code_parse(runtime, text, message):
    with pytest.raises(RuntimeError) as error:
        runtime.mail_send(text)
    assert json.loads(str(error.value)) == {"code": "parse", "message": message}
    sent = envelope(runtime.mail_send, '{"account_id":"a","to":[],"subject":"","body":""}')
    assert (sent["sent"], sent["message_id"]) == (False, None)


@pytest.fixture
def browser_env(monkeypatch, tmp_path):
    """A PATH with no browser on it, and a fake browser program to point at."""
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.delenv("KEL_BROWSER_PATH", raising=False)
    program = tmp_path / "my-browser"
    program.write_text("#!/bin/sh\n")
    program.chmod(stat.S_IRWXU)
    return program


@pytest.mark.parametrize("override, status", [
    (None, "denied"), ("program", "granted"), ("missing", "denied"), ("   ", "denied"),
])
def test_browser_permission_follows_the_search(runtime, monkeypatch, browser_env, override, status):
    if override == "program":
        monkeypatch.setenv("KEL_BROWSER_PATH", str(browser_env))
    elif override == "missing":
        monkeypatch.setenv("KEL_BROWSER_PATH", str(browser_env) + "-absent")
    elif override is not None:
        monkeypatch.setenv("KEL_BROWSER_PATH", override)
    for target in (None, "com.example.app"):
        answer = runtime.permission_status("browser", target)
        assert answer == runtime.permission_request("browser", target_bundle_id=target)
        assert json.loads(answer) == {"domain": "browser", "status": status,
                                      "target_bundle_id": target}
    if status == "denied":
        assert json.loads(runtime.permission_explain("browser"))["fix"] == (
            "Install Chromium (Debian package chromium) or Google Chrome, or set KEL_BROWSER_PATH.")


@pytest.mark.parametrize("domain", ["Browser", "browser ", "", "cam\u00e9ra"])
def test_an_inexact_domain_raises_the_invalid_domain_object(runtime, domain):
    for method in (runtime.permission_status, runtime.permission_request,
                   runtime.permission_explain):
        with pytest.raises(RuntimeError) as error:
            method(domain)
        assert json.loads(str(error.value)) == {
            "code": "invalid_domain", "message": "unknown permission domain: " + domain}


def test_every_domain_answers_on_linux(runtime):
    domains = json.loads(runtime.permission_domains())["domains"]
    assert len(domains) == 10 and domains[0] == "browser" and domains[-1] == "health_read"
    for domain in domains[1:]:
        explained = json.loads(runtime.permission_explain(domain, "x"))
        assert list(explained) == ["domain", "fix", "message", "status", "target_bundle_id"]
        expected = ("granted", "Granted.") if domain == "screen_capture" else (
            "not_applicable", "Not applicable on Linux for this domain.")
        assert (explained["status"], explained["message"], explained["fix"]) == (*expected, None)


def test_wrong_argument_types_raise_type_error_naming_the_parameter(runtime):
    cases = [
        (lambda: runtime.secret_put(1, "v"), "key"),
        (lambda: runtime.secret_put("k", b"v"), "value"),
        (lambda: runtime.secret_get("k", 5), "service"),
        (lambda: runtime.permission_status("browser", 1), "target_bundle_id"),
        (lambda: runtime.mail_send(None), "send_request_json"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            call()


@pytest.fixture
def settings_path(monkeypatch, tmp_path):
    """A PATH whose gnome-control-center records its arguments, one line each, then exits."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "argv.txt"
    program = bin_dir / "gnome-control-center"
    program.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > {record}.part && mv {record}.part {record}\n')
    program.chmod(stat.S_IRWXU)
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")
    return record


def recorded_argv(record, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not record.exists():
        assert time.monotonic() < deadline, "the settings program never ran"
        time.sleep(0.01)
    lines = record.read_text().splitlines()
    record.unlink()
    return lines


@pytest.mark.parametrize("args", [(), (None,), ("acct-1",), ("",)])
def test_accounts_open_starts_the_online_accounts_panel_whatever_the_id(runtime, settings_path,
                                                                        args):
    assert runtime.accounts_open(*args) == '{"opened":true}'
    assert recorded_argv(settings_path) == ["online-accounts"]


def test_accounts_open_refuses_a_non_text_id_and_reports_a_missing_program(runtime, settings_path,
                                                                           monkeypatch, tmp_path):
    with pytest.raises(TypeError, match="^argument 'account_id': "):
        runtime.accounts_open(7)
    monkeypatch.setenv("PATH", str(tmp_path / "nothing-here"))
    with pytest.raises(RuntimeError) as error:
        runtime.accounts_open()
    answer = json.loads(str(error.value))
    assert answer["code"] == "backend"
    assert answer["message"] == (
        "accounts backend failed: open: No such file or directory (os error 2)")
    assert not settings_path.exists()
