"""browser_run and browser_close against Debian's chromium and pages served on loopback.

Most tests share one runtime and so one browser; the lifecycle test and the
session-bundle tests that need a fresh session start their own. The sites'
pages echo what reached them into the title: the Cookie and X-Kel request
headers and the item "k" of localStorage.
"""
import json
import os
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


# An order form whose title shows its own state: the focused control and the
# form's values while it is filled in, the submitted query once it is sent.
ORDER_PAGE = """<title>order</title>
<form onsubmit="event.preventDefault();
                document.title = 'submitted ' + new URLSearchParams(new FormData(this))">
<input type=search name=search aria-label="Search">
<input type=number name=qty aria-label="Quantity">
<input name=note aria-label="Note" value="hello">
<input type=date name=day aria-label="Day">
<input type=range name=level aria-label="Level">
<input type=checkbox role=switch name=wrap aria-label="Gift wrap">
<select name=size aria-label="Size"><option>S<option>M<option>L</select>
<textarea name=message aria-label="Message"></textarea>
<button>Order</button>
</form>
<div contenteditable role=textbox aria-label="Notes">Dear</div>
<script>
const form = document.forms[0];
const show = () => document.title = JSON.stringify(Object.assign(
    {focus: document.activeElement.getAttribute("aria-label"),
     notes: document.querySelector("[contenteditable]").innerText},
    Object.fromEntries(new FormData(form))));
for (const type of ["input", "change", "focusin"]) document.addEventListener(type, show);
</script>"""


# Two pages of the same shape, so that a node of one may have the DOM node id
# of the other's node in the same place (a fresh renderer numbers them anew): a
# draft, which leaves for the wipe page by its link, by its key "w" and by
# itself a moment after its "Later" button, and the wipe page. On both the key
# "h" goes back, and the first button and the field mark the title; the last
# link moves within the document.
DRAFT_PAGE = """<title>draft</title>
<button onclick="document.title='saved'">Save draft</button>
<input aria-label="Draft title" oninput="document.title='titled'">
<a href="/wipe">Onward</a>
<button onclick="setTimeout(() => location.href = '/wipe', 50)">Later</button>
<a href="#notes">Notes</a>
<script>onkeydown = e => e.key == "w" ? location.href = "/wipe" : e.key == "h" && history.back()
</script>"""
WIPE_PAGE = """<title>wipe</title>
<button onclick="document.title='deleted'">Delete everything</button>
<input aria-label="Confirm" oninput="document.title='confirmed'">
<a href="/draft">Draft</a>
<button>Keep</button>
<a href="#top" onclick="event.preventDefault(); history.pushState(null, '', '/wipe/top')">Top</a>
<script>onkeydown = e => e.key == "h" && history.back()</script>"""

DATE_PAGE = """<title>dates</title>
<input type=date aria-label="Delivery date"><input type=time aria-label="Arrival time">
<input type=datetime-local aria-label="Pickup"><input type=month aria-label="Billing month">
<input type=week aria-label="Sprint week">
<label>Birthday <input type=date></label>"""


class Site:
    """One loopback origin; `requests` lists every path it was asked for."""

    def __init__(self):
        self.requests = []
        self.other = None  # the origin that /form links to
        site = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append(self.path)
                body = site.page(self.path, self.headers)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write((body or "").encode())

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def page(self, path, headers):
        if path == "/echo":
            seen = "c=%s;h=%s" % (headers.get("Cookie", ""), headers.get("X-Kel", ""))
            return ("<title></title><p>echo page</p><script>document.title = %s + ';ls=' + "
                    "localStorage.getItem('k')</script>" % json.dumps(seen))
        if path == "/form":
            return ("<title>form</title>"
                    "<button onclick=\"document.title='clicked'\">Press</button>"
                    "<input aria-label=\"Name\" oninput=\"document.title='typed:'+this.value\">"
                    "<a href=\"%s/echo\">Away</a>"
                    "<script>onkeydown = e => document.title = 'key:' + e.ctrlKey + e.shiftKey"
                    "</script>" % self.other.origin)
        pages = {"/order": ORDER_PAGE, "/draft": DRAFT_PAGE, "/wipe": WIPE_PAGE,
                 "/dates": DATE_PAGE}
        return pages.get(path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def sites():
    a, b = Site(), Site()
    a.other, b.other = b, a
    yield a, b
    a.close()
    b.close()


@pytest.fixture(scope="module")
def browser(kel):
    runtime = kel.KelRuntime()
    yield runtime
    runtime.browser_close()


def run(runtime, *operations, **options):
    return json.loads(runtime.browser_run(json.dumps({"operations": list(operations)}),
                                          **options))["steps"]


def observe(runtime):
    return run(runtime, {"op": "observe"})[0]["data"]


def element_id(summary, kind, name):
    found = re.search(r"\[(el_\d+)\] %s \"%s\"" % (kind, re.escape(name)), summary)
    assert found, summary
    return found.group(1)


def browser_children():
    """Pids of the live browsers this process started (its chromium children)."""
    pids = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as f:
                children = f.read().split()
        except FileNotFoundError:  # the thread ended after the listing
            continue
        for pid in children:
            try:
                with open("/proc/%s/stat" % pid) as stat:
                    fields = stat.read().rsplit(")", 1)
                if "chrom" in fields[0] and fields[1].split()[0] != "Z":
                    pids.append(int(pid))
            except FileNotFoundError:
                pass
    return sorted(set(pids))


def new_browsers(before, expected_count):
    """The browsers started since `before`, once there are `expected_count` (reaping and
    starting take a moment)."""
    deadline = time.monotonic() + 10
    while True:
        found = [p for p in browser_children() if p not in before]
        if len(found) == expected_count or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def test_an_empty_script_and_the_navigate_record(browser):
    assert browser.browser_run('{"operations":[]}') == '{"steps":[]}'
    text = browser.browser_run('{"operations":[{"op":"navigate","url":"about:blank"}]}')
    assert re.fullmatch(r'\{"steps":\[\{"data":\{"url":"about:blank"\},"duration_ms":\d+,'
                        r'"error":null,"op":"navigate","status":"ok"\}\]\}', text), text


def test_a_failing_step_ends_the_script_without_raising(browser, sites):
    steps = run(browser, {"op": "navigate", "url": sites[0].origin + "/form"},
                {"op": "wait", "condition": "page_loaded "}, {"op": "scroll", "delta_y": 5})
    assert [s["status"] for s in steps] == ["ok", "error"]
    assert steps[1] == {"data": None, "duration_ms": steps[1]["duration_ms"],
                        "error": "unknown wait condition: page_loaded ", "op": "wait",
                        "status": "error"}


def test_elements_keys_waits_and_counts(browser, sites):
    a = sites[0]
    run(browser, {"op": "navigate", "url": a.origin + "/form"})
    data = observe(browser)
    assert data["url"] == a.origin + "/form" and data["title"] == "form"
    assert data["element_count"] >= 3
    press = element_id(data["summary"], "button", "Press")
    name = element_id(data["summary"], "text_input", "Name")

    steps = run(browser, {"op": "click", "element_id": press},
                {"op": "type", "element_id": name, "text": "hello"},
                {"op": "keypress", "key": "a", "modifiers": ["CTRL", "Win", "shift"]},
                {"op": "keypress", "key": "b"})
    assert [s["status"] for s in steps] == ["ok"] * 4, steps
    node = steps[0]["data"]["resolved_to"]
    assert re.fullmatch(r"ax_\d+", node) and steps[0]["data"]["element_id"] == press
    assert steps[1]["data"] == {"element_id": name, "resolved_to": steps[1]["data"]["resolved_to"]}
    assert steps[2]["data"] == {"key": "a", "modifiers": ["CTRL", "Win", "shift"]}
    assert steps[3]["data"] == {"key": "b", "modifiers": []}

    # An accessibility node id passes through; the page saw the last key without modifiers.
    direct = run(browser, {"op": "click", "element_id": node})[0]
    assert direct["status"] == "ok" and direct["data"]["resolved_to"] == node
    missing = run(browser, {"op": "click", "element_id": "el_999"})[0]
    assert missing["error"] == ("Element not found: No cached BackendNodeId for 'el_999'. "
                                "Call get_accessibility_tree() first.")

    waits = [("page_loaded", None, True), ("a11y_contains_text:Pres", None, True),
             ("element_with_name:Press", None, True), ("element_with_name:Nope", 300, False),
             ("url_changed", 0, False), ("a11y_contains_text:", 1000, True)]
    for condition, timeout, success in waits:
        op = {"op": "wait", "condition": condition}
        if timeout is not None:
            op["timeout_ms"] = timeout
        step = run(browser, op)[0]
        assert step["data"] == {"condition": condition, "success": success}, step

    counts = run(browser, {"op": "set_extra_headers", "headers": {}},
                 {"op": "set_cookies", "cookies": [
                     {"name": "one", "value": "1", "domain": "127.0.0.1"},
                     {"name": "two", "value": "2", "domain": "127.0.0.1", "path": "/x"}]},
                 {"op": "scroll", "delta_y": -400})
    assert [s["data"] for s in counts] == [{"headers_set": 0}, {"cookies_set": 2},
                                           {"delta_y": -400}]


def open_order_form(runtime, site):
    """Loads the order form; its controls' element ids and kinds by name."""
    run(runtime, {"op": "navigate", "url": site.origin + "/order"})
    summary = observe(runtime)["summary"]
    return {name: (element, kind)
            for element, kind, name in re.findall(r'\[(el_\d+)\] (\S+) "([^"]*)"', summary)}


def test_every_form_control_gets_an_interactive_element(browser, sites):
    controls = open_order_form(browser, sites[0])
    kinds = {name: controls[name][1] for name in
             ["Search", "Quantity", "Note", "Day", "Level", "Gift wrap", "Size", "Message", "Order",
              "Notes"]}
    assert kinds == {"Search": "text_input", "Quantity": "text_input", "Note": "text_input",
                     "Day": "text_input", "Level": "slider", "Gift wrap": "checkbox",
                     "Size": "text_input", "Message": "text_input", "Order": "button",
                     "Notes": "text_input"}, controls


# Steps on a fresh order form: ("type", control, text), ("key", key, [modifiers]),
# ("click", control), and ("expect", state) reading the page's title: a dict of the
# values it must show, or the whole title.
FORM_CASES = {
    "a typed quantity is submitted by Enter in a text field": [
        ("type", "Quantity", "3"), ("type", "Note", ""), ("key", "Enter", []),
        ("expect", "submitted search=&qty=3&note=hello&day=&level=50&size=S&message=")],
    "a line break in a single-line field submits its form": [
        ("type", "Search", "tea\n"),
        ("expect", "submitted search=tea&qty=&note=hello&day=&level=50&size=S&message=")],
    "a letter key types the letter": [
        ("type", "Search", ""), ("key", "z", []), ("key", "a", ["shift"]),
        ("expect", {"search": "zA"})],
    "ctrl+a and Backspace empty a prefilled field": [
        ("type", "Note", ""), ("key", "a", ["ctrl"]), ("key", "Backspace", []),
        ("expect", {"note": ""}), ("type", "Note", "new"), ("expect", {"note": "new"})],
    "typing extends a prefilled value": [
        ("type", "Note", " world"), ("expect", {"note": "hello world"})],
    "Home, Delete and End move and edit": [
        ("type", "Note", ""), ("key", "Home", []), ("key", "Delete", []), ("key", "End", []),
        ("key", "!", []), ("expect", {"note": "ello!"})],
    "a text area keeps the line breaks typed": [
        ("type", "Message", "a\nb"), ("expect", {"message": "a\nb"}),
        ("key", "Enter", ["shift"]), ("key", "c", []), ("expect", {"message": "a\nb\nc"})],
    "an editable element keeps the line breaks typed after its text": [
        ("type", "Notes", " Ada,\nhello"), ("expect", {"notes": "Dear Ada,\nhello"})],
    "Tab and shift+Tab move the focus both ways": [
        ("type", "Note", ""), ("key", "Tab", []), ("expect", {"focus": "Day"}),
        ("key", "Tab", ["shift"]), ("expect", {"focus": "Note"})],
    "ArrowDown changes a focused select": [
        ("type", "Size", ""), ("key", "ArrowDown", []), ("expect", {"size": "M"})],
    "arrow and End keys move a slider": [
        ("type", "Level", ""), ("key", "ArrowRight", []), ("expect", {"level": "51"}),
        ("key", "End", []), ("expect", {"level": "100"})],
    "a click turns a switch on": [("click", "Gift wrap"), ("expect", {"wrap": "on"})],
}


@pytest.mark.parametrize("steps", FORM_CASES.values(), ids=FORM_CASES.keys())
def test_input_acts_as_a_persons(browser, sites, steps):
    controls = open_order_form(browser, sites[0])
    for step in steps:
        if step[0] == "expect":
            title = observe(browser)["title"]
            if isinstance(step[1], str):
                assert title == step[1]
            else:
                state = json.loads(title) if title.startswith("{") else title
                assert {k: state.get(k) for k in step[1]} == step[1], title
            continue
        if step[0] == "key":
            op = {"op": "keypress", "key": step[1], "modifiers": step[2]}
        elif step[0] == "type":
            op = {"op": "type", "element_id": controls[step[1]][0], "text": step[2]}
        else:
            op = {"op": "click", "element_id": controls[step[1]][0]}
        done = run(browser, op)[0]
        assert done["status"] == "ok", done


STALE = (r"Element not found: No cached BackendNodeId for 'ax_\d+'\. "
         r"Call get_accessibility_tree\(\) first\.")

# How the page moves on once the draft was observed: the pages loaded before the
# draft, the move (steps with the draft's controls by kind and name), and the page
# it lands on.
MOVES = {
    "a navigate step": ([], [("navigate", "/wipe")], "wipe"),
    "a link the script clicked": ([], [("click", "link", "Onward")], "wipe"),
    "a key that navigated": ([], [("key", "w")], "wipe"),
    "the page's own change of location": ([], [("click", "button", "Later")], "wipe"),
    "a history move back": (["/wipe"], [("key", "h")], "wipe"),
    "a return to the observed page": ([], [("navigate", "/wipe"), ("key", "h")], "draft"),
}
# Per page: its button and its field, each with the title it sets.
CONTROLS = {"wipe": (("Delete everything", "deleted"), ("Confirm", "confirmed")),
            "draft": (("Save draft", "saved"), ("Draft title", "titled"))}


def move_op(origin, summary, move):
    if move[0] == "navigate":
        return {"op": "navigate", "url": origin + move[1]}
    if move[0] == "key":
        return {"op": "keypress", "key": move[1]}
    return {"op": "click", "element_id": element_id(summary, move[1], move[2])}


@pytest.mark.parametrize("before, moves, landing", MOVES.values(), ids=MOVES.keys())
def test_ids_of_an_observe_act_only_on_its_document(browser, sites, before, moves, landing):
    origin = sites[0].origin
    for path in before + ["/draft"]:
        run(browser, {"op": "navigate", "url": origin + path})
    summary = observe(browser)["summary"]
    for move in moves:
        assert run(browser, move_op(origin, summary, move))[0]["status"] == "ok"
    (button, pressed), (field, typed) = CONTROLS[landing]
    arrived = run(browser, {"op": "wait", "condition": "a11y_contains_text:" + button,
                            "timeout_ms": 10000})[0]
    assert arrived["data"]["success"] is True

    stale = run(browser, {"op": "click", "element_id": element_id(summary, "button", "Save draft")})
    stale += run(browser, {"op": "type", "element_id": element_id(summary, "text_input",
                                                                   "Draft title"), "text": "x"})
    for step in stale:
        assert step["status"] == "error" and re.fullmatch(STALE, step["error"]), step
    fresh = observe(browser)
    assert fresh["title"] == landing  # nothing was pressed or typed

    for op, mark in [({"op": "click", "element_id": element_id(fresh["summary"], "button",
                                                               button)}, pressed),
                     ({"op": "type", "element_id": element_id(fresh["summary"], "text_input",
                                                              field), "text": "x"}, typed)]:
        assert run(browser, op)[0]["status"] == "ok"
        assert observe(browser)["title"] == mark


# A fragment link and a history.pushState move within the document.
@pytest.mark.parametrize("page, link, moved_to", [("draft", "Notes", "/draft#notes"),
                                                  ("wipe", "Top", "/wipe/top")])
def test_a_move_within_the_document_keeps_its_ids(browser, sites, page, link, moved_to):
    (button, pressed), _ = CONTROLS[page]
    run(browser, {"op": "navigate", "url": "%s/%s" % (sites[0].origin, page)})
    summary = observe(browser)["summary"]
    steps = run(browser, {"op": "click", "element_id": element_id(summary, "link", link)},
                {"op": "click", "element_id": element_id(summary, "button", button)})
    assert [s["status"] for s in steps] == ["ok"] * 2, steps
    after = observe(browser)
    assert after["url"] == sites[0].origin + moved_to and after["title"] == pressed, after


# Chromium names each part of a labelled date or time field (month, hour, picker
# button, ...) with the part's label twice over.
def test_a_date_or_time_field_and_its_parts_are_named_once(browser, sites):
    run(browser, {"op": "navigate", "url": sites[0].origin + "/dates"})
    summary = observe(browser)["summary"]
    names = re.findall(r'\[el_\d+\] \S+ "([^"]*)"', summary)
    doubled = [name for name in names if re.fullmatch(r"(.+) \1", name)]
    assert doubled == [], summary
    for label in ["Delivery date", "Arrival time", "Pickup", "Billing month", "Sprint week",
                  "Birthday"]:
        assert names.count(label) == 1, summary
    for part in ["Month", "Day", "Year", "Show date picker", "Hours", "Show time picker"]:
        assert part in names, summary


def test_headers_cookies_and_storage_reach_the_page(browser, sites):
    a = sites[0]
    steps = run(browser, {"op": "set_extra_headers", "headers": {"X-Kel": "hv"}},
                {"op": "set_cookies", "cookies": [{"name": "sid", "value": "cv",
                                                   "domain": "127.0.0.1"}]},
                {"op": "navigate", "url": a.origin + "/echo"},
                {"op": "set_local_storage", "origin": a.origin + "/", "items": {"k": "lv"}},
                {"op": "navigate", "url": a.origin + "/echo"},
                {"op": "set_extra_headers", "headers": {}})
    assert [s["status"] for s in steps] == ["ok"] * 6, steps
    assert steps[3]["data"] == {"items_set": 1, "origin": a.origin + "/"}
    title = observe(browser)["title"]
    assert "sid=cv" in title and title.endswith(";h=hv;ls=lv"), title


def test_local_storage_follows_the_page_that_moved_itself(browser, sites):
    a, b = sites
    run(browser, {"op": "navigate", "url": a.origin + "/form"})
    away = element_id(observe(browser)["summary"], "link", "Away")
    steps = run(browser, {"op": "click", "element_id": away},
                {"op": "wait", "condition": "a11y_contains_text:echo page", "timeout_ms": 10000},
                {"op": "set_local_storage", "origin": a.origin, "items": {"k": "secret"}})
    assert steps[1]["data"]["success"] is True
    assert steps[2]["error"] == (
        "Platform internal error: set_local_storage: page must be at origin '%s' first "
        "(currently '%s/echo'). Add a `navigate` op before set_local_storage, or call "
        "set_local_storage before any navigate (pre-page state)." % (a.origin, b.origin))


def test_session_lifecycle(kel, monkeypatch):
    runtime = kel.KelRuntime()
    before = browser_children()
    assert runtime.browser_close() is None
    assert browser_children() == before

    monkeypatch.setenv("KEL_BROWSER_PATH", "/nonexistent/chromium")
    with pytest.raises(RuntimeError) as failed:
        runtime.browser_run('{"operations":[]}')
    assert str(failed.value).startswith("launch chrome: Browser not available: Config error: ")
    assert browser_children() == before
    monkeypatch.delenv("KEL_BROWSER_PATH")

    # Concurrent first calls share one launch; the first script is read after it.
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        runtime.browser_run('{"operations":[]}'))) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ['{"steps":[]}'] * 3
    first = new_browsers(before, 1)
    assert len(first) == 1
    with pytest.raises(RuntimeError) as bad:
        runtime.browser_run("not json")
    assert str(bad.value).startswith("parse script: expected ident at line 1 column 2")
    step = run(runtime, {"op": "click", "element_id": "el_0"})[0]
    assert step["error"] == ("Element not found: No cached BackendNodeId for 'el_0'. "
                             "Call get_accessibility_tree() first.")

    assert runtime.browser_close() is None
    assert runtime.browser_close() is None
    assert new_browsers(before, 0) == []

    # After a close the next run launches anew, with its own size.
    steps = run(runtime, {"op": "navigate", "url": "about:blank"}, width=640, height=480,
                headed=False)
    assert steps[0]["status"] == "ok"
    second = new_browsers(before, 1)
    assert len(second) == 1 and second != first
    del runtime  # releasing the runtime ends its browser
    assert new_browsers(before, 0) == []


def test_a_90_character_tmpdir_still_gets_a_browser(kel, tmp_path, monkeypatch):
    # Chromium's sockets under a profile there would pass the 107 bytes of a socket address.
    tmpdir = tmp_path / ("t" * (90 - len(str(tmp_path)) - 1))
    tmpdir.mkdir()
    assert len(str(tmpdir)) == 90
    monkeypatch.setenv("TMPDIR", str(tmpdir))
    runtime = kel.KelRuntime()
    try:
        assert run(runtime, {"op": "navigate", "url": "about:blank"})[0]["status"] == "ok"
    finally:
        runtime.browser_close()
    assert list(tmpdir.iterdir()) == []


def test_a_browser_that_gives_up_at_launch_says_why(kel, tmp_path, monkeypatch):
    fake = tmp_path / "chromium"
    fake.write_text("#!/bin/sh\n"
                    "echo '[9:9:0101/000000.1:FATAL:process_singleton_posix.cc:315] Socket path "
                    "too long: /t/SingletonSocket.' >&2\n"
                    "exit 1\n")
    fake.chmod(0o755)
    monkeypatch.setenv("KEL_BROWSER_PATH", str(fake))
    with pytest.raises(RuntimeError) as failed:
        kel.KelRuntime().browser_run('{"operations":[]}')
    assert str(failed.value) == (
        "launch chrome: Browser not available: Failed to launch Chrome: the browser closed the "
        "DevTools pipe (exit status: 1): Socket path too long: /t/SingletonSocket.")


def run_script(runtime, script):
    return runtime.browser_run(json.dumps(script))


def test_a_stored_bundle_restores_on_a_fresh_session(kel, keyring, sites):
    a = sites[0]
    runtime = kel.KelRuntime()
    bundle = {"cookies": [{"name": "sid", "value": "MARKER-c", "domain": "127.0.0.1"}],
              "local_storage": {a.origin: {"k": "MARKER-l"}},
              "headers": {"X-Kel": "MARKER-h"}}
    runtime.secret_put("bundle-restore", json.dumps(bundle))
    del a.requests[:]
    text = run_script(runtime, {"operations": [{"op": "navigate", "url": a.origin + "/echo"}],
                                "session_ref": {"key": "bundle-restore", "service": None}})
    steps = json.loads(text)["steps"]
    assert [(s["op"], s["status"]) for s in steps] == [
        ("set_cookies", "ok"), ("set_local_storage", "ok"), ("navigate", "ok")], steps
    assert "MARKER" not in text
    assert a.requests[0] == "/echo"  # storage was written without asking the site
    title = observe(runtime)["title"]
    assert "sid=MARKER-c" in title and title.endswith(";h=;ls=MARKER-l"), title
    runtime.browser_close()


@pytest.mark.parametrize("stored, reader_text", [
    ('{"cookies":null,"x":"MARKER"}', "invalid type: null, expected a sequence at line 1 column 15"),
    ('{"cookies":[{"name":"n","value":"MARKER"}]}', "missing field `domain` at line 1 column 41"),
    ('{"local_storage":{"o":{"k":"MARKER"}}} MARKER', "trailing characters at line 1 column 40"),
    ('{"headers":"MARKER"}', "invalid type: string, expected a map at line 1 column 19"),
])
def test_invalid_bundles_fail_without_their_value(browser, keyring, stored, reader_text):
    browser.secret_put("bundle-bad", stored)
    with pytest.raises(RuntimeError) as failed:
        run_script(browser, {"operations": [], "session_ref": {"key": "bundle-bad"}})
    assert str(failed.value) == "session_ref value is not a valid SessionBundle: " + reader_text


def test_session_services_must_be_listed(browser, keyring, monkeypatch):
    browser.secret_put("bundle-svc", "{}", "other-service")
    script = {"operations": [], "session_ref": {"key": "bundle-svc", "service": "other-service"}}
    monkeypatch.delenv("KEL_BROWSER_SESSION_SERVICES", raising=False)
    with pytest.raises(RuntimeError) as refused:
        run_script(browser, script)
    assert str(refused.value) == (
        'session_ref: {"code":"forbidden","message":"service \'other-service\' is not allowed '
        'for browser sessions (list it in KEL_BROWSER_SESSION_SERVICES)"}')
    monkeypatch.setenv("KEL_BROWSER_SESSION_SERVICES", " x , other-service ")
    assert run_script(browser, script) == '{"steps":[]}'
    with pytest.raises(RuntimeError) as absent:
        run_script(browser, {"operations": [], "session_ref": {"key": "bundle-none"}})
    assert json.loads(str(absent.value)[len("session_ref: "):])["code"] == "not_found"
