// Browse steps, element-id resolution, the script runner and session
// references, against a scripted in-memory backend and credential store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "browser/browse_script_runner.h"
#include "browser/chromium_backend_state.h"
#include "browser/session_ref.h"
#include "core/json/writer.h"
#include "cpp/platform/fake_credential_store.h"

namespace kel::browser {
namespace {

// Answers every page operation from fields the test sets, and logs the
// calls that reach it.
class FakeBackend final : public BrowserBackend {
 public:
  // Reading the title, taking a screenshot and fetching the tree leave no entry here, so an
  // observe step does not show up in the log. Neither do click_at and type_chars.
  std::vector<std::string> calls;
  std::vector<AccessibilityNode> nodes;
  // Empty until the tree is first fetched, so before that every click or type is refused.
  std::vector<std::string> known_nodes;  // what click and type accept
  bool screenshot_fails = false;
  bool title_fails = false;
  // Set by close and not reset. Afterwards the title, navigate, the tree, click and type answer
  // "Page closed", while the other operations still work.
  bool closed = false;
  // Separate from closed: a test clears it to play a browser process that died without anyone
  // closing the page.
  bool alive = true;
  bool waits_take_their_time = false;
  int waits_in_flight = 0;
  int most_waits_in_flight = 0;
  std::string url = "about:blank";

  // Answers from the field even after close, unlike get_title, and needs no task because nothing
  // is awaited.
  BrowserResult<std::string> get_url() override { return url; }
  async::Task<BrowserResult<std::string>> get_title() override {
    if (auto shut = page(); !shut) co_return Err(shut.error());
    if (title_fails) co_return Err(BrowserError::platform_internal("no title"));
    co_return std::string("Fake page");
  }
  async::Task<BrowserResult<void>> navigate(std::string to) override {
    if (auto shut = page(); !shut) co_return shut;
    calls.push_back("navigate " + to);
    url = to;
    co_return BrowserResult<void>{};
  }
  async::Task<BrowserResult<bool>> is_page_loaded() override { co_return true; }
  // The condition is a reference, which a coroutine does not copy into its frame, so a caller must
  // keep it alive until the wait is over. Here it is read before the sleep.
  async::Task<BrowserResult<bool>> wait_for(const WaitCondition& condition,
                                            std::uint64_t timeout_ms) override {
    calls.push_back("wait " + std::to_string(static_cast<int>(condition.kind)) + " '" +
                    condition.text + "' " + std::to_string(timeout_ms));
    // The count goes up before the sleep and down after it, and the highest value is kept. Without
    // the sleep nothing suspends in between, so waits that overlap could not be noticed.
    most_waits_in_flight = std::max(most_waits_in_flight, ++waits_in_flight);
    if (waits_take_their_time) co_await async::sleep(std::chrono::milliseconds(timeout_ms));
    --waits_in_flight;
    // A timeout of 0 is how a test gets a wait that is not met; any other timeout succeeds.
    co_return timeout_ms > 0;
  }
  async::Task<void> close() override {
    // Every call is logged, even on a page that is already closed, so a session that closes its
    // backend twice is found out by counting the entries.
    calls.push_back("close");
    closed = true;
    co_return;
  }
  async::Task<BrowserResult<std::string>> screenshot() override {
    if (screenshot_fails) co_return Err(BrowserError::screenshot_failed("no image"));
    co_return std::string("png");
  }
  async::Task<BrowserResult<std::vector<AccessibilityNode>>> get_accessibility_tree() override {
    if (auto shut = page(); !shut) co_return Err(shut.error());
    // The ids are replaced and not added to: a node that is missing from the newest tree is
    // refused from then on, even if an earlier tree had it.
    known_nodes.clear();
    for (const auto& node : nodes) known_nodes.push_back(node.id);
    co_return nodes;
  }
  async::Task<BrowserResult<void>> click(std::string node_id) override {
    co_return act("click " + node_id, node_id);
  }
  async::Task<BrowserResult<void>> type_text(std::string node_id, std::string text) override {
    co_return act("type " + node_id + " " + text, node_id);
  }
  async::Task<BrowserResult<void>> press_key(std::string key,
                                             std::vector<KeyModifier> modifiers) override {
    std::string call = "press " + key;
    // Modifiers are logged as their enum numbers in the order they arrive, so Control, Shift,
    // Control on the key a becomes "press a 1 0 1".
    for (KeyModifier m : modifiers) call += " " + std::to_string(static_cast<int>(m));
    calls.push_back(call);
    co_return BrowserResult<void>{};
  }
  async::Task<BrowserResult<void>> scroll(std::int32_t delta_y) override {
    calls.push_back("scroll " + std::to_string(delta_y));
    co_return BrowserResult<void>{};
  }
  async::Task<BrowserResult<void>> click_at(double, double) override {
    co_return BrowserResult<void>{};
  }
  async::Task<BrowserResult<void>> type_chars(std::string) override {
    co_return BrowserResult<void>{};
  }
  async::Task<BrowserResult<void>> set_cookies(std::vector<formats::CookieParam> cookies) override {
    // Logs one entry per cookie with its path, which makes the default path visible to the tests.
    // The value is left out.
    for (const auto& c : cookies) calls.push_back("cookie " + c.name + " " + c.path);
    co_return BrowserResult<void>{};
  }
  async::Task<BrowserResult<void>> set_extra_headers(TextPairs headers) override {
    calls.push_back("headers " + std::to_string(headers.size()));
    co_return BrowserResult<void>{};
  }
  async::Task<BrowserResult<void>> set_local_storage(std::string origin, TextPairs items) override {
    calls.push_back("storage " + origin + " " + std::to_string(items.size()));
    co_return BrowserResult<void>{};
  }
  bool browser_alive() const override { return alive; }
  std::uint32_t viewport_width() const override { return 1280; }
  std::uint32_t viewport_height() const override { return 720; }

 private:
  BrowserResult<void> page() const {
    if (closed) return Err(BrowserError::browser_not_available("Page closed"));
    return {};
  }
  // The closed page is checked before the node, and the call is logged only when both checks pass.
  // An entry for a click or type therefore means it was accepted.
  BrowserResult<void> act(std::string call, const std::string& node_id) {
    if (auto shut = page(); !shut) return shut;
    if (std::find(known_nodes.begin(), known_nodes.end(), node_id) == known_nodes.end())
      return Err(BrowserError::element_not_found("No cached BackendNodeId for '" + node_id +
                                                 "'. Call get_accessibility_tree() first."));
    calls.push_back(std::move(call));
    return {};
  }
};

// All buttons share one y, so their x alone decides the ranking and with it the el_ numbers.
AccessibilityNode button(std::string id, std::string name, double x) {
  AccessibilityNode n;
  n.id = std::move(id);
  n.role = "button";
  n.name = std::move(name);
  n.bounds = {x, 100, 40, 20};
  return n;
}

// Drives the task to its end on the calling thread and unwraps the result, so a test can treat an
// asynchronous call as a plain one. Tasks without a value take the overload below, which has
// nothing to return.
template <class T>
T run(async::Task<T> task) {
  return async::block_on(std::move(task)).value();
}
void run(async::Task<void> task) {
  // ASSERT_TRUE returns from this helper only. After a failure the calling test is marked as
  // failed but goes on with its next line.
  ASSERT_TRUE(async::block_on(std::move(task)).ok());
}

formats::BrowseOp op_of(const std::string& json_text) {
  return formats::parse_record<formats::BrowseOp>(json_text).value();
}

// The step's data text, or "error: " and its error text.
std::string step_text(BrowserSession& session, const std::string& op) {
  // A failed operation is an ordinary result: the task itself succeeds and the error text sits in
  // the step's outcome. That is why run can unwrap the task even in the error cases.
  auto step = run(run_browse_step(session, op_of(op)));
  if (!step.outcome) return step.op + " error: " + step.outcome.error();
  return step.op + " " + json::to_compact(*step.outcome);
}

struct SessionFixture : ::testing::Test {
  // The backend has to be declared before the session, because members are built in order and the
  // session is given this pointer. Keeping a share of it lets a test change the backend while the
  // session uses it.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  BrowserSession session{backend};
};

TEST_F(SessionFixture, StepsReportTheirDataObjects) {
  struct Case {
    const char* op;
    const char* reported;
    const char* call;  // the backend call it made, or "" for none
  };
  // The report repeats the request as written, while the backend gets the parsed form: "Win" is
  // echoed but sends no modifier, and ctrl given twice is sent twice. A wait without a timeout
  // gets 30000 ms. A wait that is not met is reported as success false, whereas an unknown
  // condition is an error and does not reach the backend. Headers, cookies and storage items are
  // reported as counts, without their values.
  const Case cases[] = {
      {R"({"op":"navigate","url":"about:blank"})", R"(navigate {"url":"about:blank"})",
       "navigate about:blank"},
      {R"({"op":"scroll","delta_y":-400})", R"(scroll {"delta_y":-400})", "scroll -400"},
      {R"({"op":"keypress","key":"a","modifiers":["CTRL","Win","shift","ctrl"]})",
       R"(keypress {"key":"a","modifiers":["CTRL","Win","shift","ctrl"]})", "press a 1 0 1"},
      {R"({"op":"keypress","key":"Enter"})", R"(keypress {"key":"Enter","modifiers":[]})",
       "press Enter"},
      {R"({"op":"wait","condition":"page_loaded"})",
       R"(wait {"condition":"page_loaded","success":true})", "wait 3 '' 30000"},
      {R"({"op":"wait","condition":"url_changed","timeout_ms":0})",
       R"(wait {"condition":"url_changed","success":false})", "wait 0 '' 0"},
      {R"({"op":"wait","condition":"element_with_name:"})",
       R"(wait {"condition":"element_with_name:","success":true})", "wait 2 '' 30000"},
      {R"({"op":"wait","condition":"a11y_contains_text:Hi there"})",
       R"(wait {"condition":"a11y_contains_text:Hi there","success":true})",
       "wait 1 'Hi there' 30000"},
      {R"({"op":"wait","condition":"page_loaded "})",
       "wait error: unknown wait condition: page_loaded ", ""},
      {R"({"op":"wait","condition":"Page_Loaded"})",
       "wait error: unknown wait condition: Page_Loaded", ""},
      {R"({"op":"set_extra_headers","headers":{}})", R"(set_extra_headers {"headers_set":0})",
       "headers 0"},
      {R"({"op":"set_cookies","cookies":[{"name":"a","value":"1","domain":"d"},)"
       R"({"name":"b","value":"2","domain":"d","path":"/p"}]})",
       R"(set_cookies {"cookies_set":2})", "cookie a /"},
      {R"({"op":"set_local_storage","origin":"http://x","items":{"k":"v","j":"w"}})",
       R"(set_local_storage {"items_set":2,"origin":"http://x"})", "storage http://x 2"},
  };
  for (const Case& c : cases) {
    // One session serves all rows, so the log is emptied to keep the first entry that of the
    // current row.
    backend->calls.clear();
    EXPECT_EQ(step_text(session, c.op), c.reported) << c.op;
    if (*c.call == '\0') {
      EXPECT_TRUE(backend->calls.empty()) << c.op;
    } else {
      // An assertion rather than an expectation, because calling front on an empty vector is
      // undefined behaviour.
      ASSERT_FALSE(backend->calls.empty()) << c.op;
      EXPECT_EQ(backend->calls.front(), c.call) << c.op;
    }
  }
}

TEST_F(SessionFixture, ElementIdsResolveAgainstTheLastObservation) {
  const std::string not_found =
      "Element not found: No cached BackendNodeId for '{}'. Call "
      "get_accessibility_tree() first.";
  auto missing = [&](const std::string& id) {
    std::string text = not_found;
    return "click error: " + text.replace(text.find("{}"), 2, id);
  };
  // With no observation yet there is nothing to map el_0 to. The id goes to the backend unchanged,
  // and the refusal comes from there with the id as it was typed.
  EXPECT_EQ(step_text(session, R"({"op":"click","element_id":"el_0"})"), missing("el_0"));

  // The snapshot order is C, A, B but x ranks them A, B, C. So el_1 is B, whose node is ax_12, and
  // el_7 has no element and is passed on as it stands.
  backend->nodes = {button("ax_3", "C", 300), button("ax_5", "A", 10), button("ax_12", "B", 20)};
  EXPECT_EQ(step_text(session, R"({"op":"observe"})"),
            R"(observe {"element_count":3,"summary":"\n## Visible Text\n\n## Interactive )"
            R"(Elements\n[el_0] button \"A\"\n[el_1] button \"B\"\n[el_2] button \"C\"\n",)"
            R"("title":"Fake page","url":"about:blank"})");
  EXPECT_EQ(step_text(session, R"({"op":"click","element_id":"el_7"})"), missing("el_7"));
  EXPECT_EQ(step_text(session, R"({"op":"click","element_id":"el_1"})"),
            R"(click {"element_id":"el_1","resolved_to":"ax_12"})");
  // An id that matches no element is taken as a node id, so ax_3 resolves to itself. The typed
  // text is not part of the report.
  EXPECT_EQ(step_text(session, R"({"op":"type","element_id":"ax_3","text":"secret"})"),
            R"(type {"element_id":"ax_3","resolved_to":"ax_3"})");

  // A failed observe keeps the earlier observation; so does a navigate.
  backend->screenshot_fails = true;
  // The new node tells the two outcomes apart: if the failed observe had replaced the observation,
  // el_0 would resolve to ax_40 below and not to ax_5.
  backend->nodes = {button("ax_40", "New", 1)};
  EXPECT_EQ(step_text(session, R"({"op":"observe"})"),
            "observe error: Screenshot capture failed: no image");
  backend->screenshot_fails = false;
  (void)step_text(session, R"({"op":"navigate","url":"http://127.0.0.1:1/next"})");
  EXPECT_EQ(run(resolve_element_id(session, "el_0")), "ax_5");

  // An empty page and an unreadable title still observe.
  backend->nodes.clear();
  // A title that cannot be read becomes an empty string in the report, while a failed screenshot
  // made the whole step fail above.
  backend->title_fails = true;
  EXPECT_EQ(step_text(session, R"({"op":"observe"})"),
            R"(observe {"element_count":0,"summary":"\n## Visible Text\n\n## Interactive )"
            R"(Elements\n","title":"","url":"http://127.0.0.1:1/next"})");
  // The empty observation has replaced the earlier one, so el_0 no longer leads to ax_5 and comes
  // back unchanged.
  EXPECT_EQ(run(resolve_element_id(session, "el_0")), "el_0");
}

TEST(WaitConditions, ParseExactly) {
  using Kind = WaitCondition::Kind;
  struct Case {
    const char* text;
    std::optional<Kind> kind;
    const char* rest;
  };
  // The two conditions that take text need their colon, but the text after it may be empty. Outer
  // spaces and other letter case are refused, not corrected.
  const Case cases[] = {
      {"page_loaded", Kind::page_loaded, ""},
      {"url_changed", Kind::url_changed, ""},
      {"element_with_name:Sign in", Kind::element_with_name, "Sign in"},
      {"a11y_contains_text:", Kind::a11y_contains_text, ""},
      {"element_with_name", std::nullopt, ""},
      {" url_changed", std::nullopt, ""},
      {"URL_CHANGED", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_wait_condition(c.text);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind);
    EXPECT_EQ(parsed->text, c.rest);
  }
  // Modifier names are looser than wait conditions: letter case does not matter and some have a
  // second name. Spaces are still not trimmed, and an unknown name gives no value, which is how
  // "Win" drops out of a keypress.
  for (auto [name, modifier] : std::vector<std::pair<const char*, std::optional<KeyModifier>>>{
           {"SHIFT", KeyModifier::Shift},
           {"Control", KeyModifier::Control},
           {"ctrl", KeyModifier::Control},
           {"Alt", KeyModifier::Alt},
           {"CMD", KeyModifier::Meta},
           {"command", KeyModifier::Meta},
           {"Win", std::nullopt},
           {" alt", std::nullopt}})
    EXPECT_EQ(parse_key_modifier(name), modifier) << name;
}

// The runner with a launcher that counts launches and can fail.
struct RunnerFixture : ::testing::Test {
  // Counts attempts, including those that fail, so it can be larger than the number of backends.
  int launches = 0;
  bool launch_fails = false;
  // One entry per successful launch, in order: backends[0] belongs to the first session and
  // backends[1] to its replacement.
  std::vector<std::shared_ptr<FakeBackend>> backends;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> settings;
  platform::testing::FakeCredentialStore store;
  // Declared last because the launcher writes to the members above. The launcher is a coroutine
  // lambda, so its captured this lives in the lambda object and not in the coroutine frame; the
  // object has to stay alive while a launch is running.
  BrowserSessionSlot slot{
      [this](std::uint32_t w, std::uint32_t h,
             bool headless) -> async::Task<BrowserResult<std::shared_ptr<BrowserBackend>>> {
        ++launches;
        settings.emplace_back(w, h, headless);
        if (launch_fails)
          co_return Err(BrowserError::browser_not_available("Config error: no browser"));
        backends.push_back(std::make_shared<FakeBackend>());
        co_return std::shared_ptr<BrowserBackend>(backends.back());
      }};

  // The third option has the opposite sense of the launcher's headless flag: {640, 480, true}
  // reaches the launcher as 640, 480, false, and the defaults arrive as 1280, 720, true.
  Result<std::string, std::string> browse(std::string script, BrowseRunOptions options = {}) {
    return run(run_browse_script(slot, store, std::move(script), options));
  }
};

// The steps' durations are real time, which a slow build (a sanitizer's) can make 1 ms or more
// even against the fake backend: they read as 0 here.
std::string with_zero_durations(std::string text) {
  const std::string key = "\"duration_ms\":";
  // The search goes on one character after the last match. The key itself stays in the text, so
  // starting again at the same place would find it forever.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::size_t digits = at + key.size();
    std::size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(digits, end - digits, "0");
  }
  return text;
}

TEST_F(RunnerFixture, LaunchesOnceAndReportsSteps) {
  // Even a script without operations opens the browser, which later tests use to get a session
  // before they start.
  EXPECT_EQ(browse(R"({"operations":[]})").value(), R"({"steps":[]})");
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(settings.back(), std::make_tuple(1280u, 720u, true));
  EXPECT_EQ(with_zero_durations(browse(R"({"operations":[{"op":"navigate","url":"about:blank"}]})",
                                       {800, 600, true})
                                    .value()),
            R"({"steps":[{"data":{"url":"about:blank"},"duration_ms":0,"error":null,)"
            R"("op":"navigate","status":"ok"}]})");
  EXPECT_EQ(launches, 1);  // the open session ignores the new size and mode

  // The first failed step ends the script. The report holds that step with null data and its error
  // text, leaves out the ones after it, and the run as a whole still counts as a success.
  EXPECT_EQ(with_zero_durations(
                browse(R"({"operations":[{"op":"scroll","delta_y":5},)"
                       R"({"op":"click","element_id":"el_9"},{"op":"scroll","delta_y":6}]})")
                    .value()),
            R"({"steps":[{"data":{"delta_y":5},"duration_ms":0,"error":null,"op":"scroll",)"
            R"("status":"ok"},{"data":null,"duration_ms":0,"error":"Element not found: No )"
            R"(cached BackendNodeId for 'el_9'. Call get_accessibility_tree() first.",)"
            R"("op":"click","status":"error"}]})");
  EXPECT_EQ(backends[0]->calls.back(), "scroll 5");  // the third step never ran
}

TEST_F(RunnerFixture, LaunchAndParseFailures) {
  launch_fails = true;
  // The browser is launched before the script is parsed, so with both failing the launch error is
  // the one reported.
  EXPECT_EQ(browse("not json").error(),
            "launch chrome: Browser not available: Config error: no browser");
  // A failed launch leaves the slot empty, and the next run simply tries again.
  EXPECT_EQ(slot.current(), nullptr);
  launch_fails = false;
  // The letter n can only begin null in JSON, so parsing stops at the o in column 2. The browser
  // launched for this run stays open, and the next script uses it without a third launch.
  EXPECT_EQ(browse("not json").error(), "parse script: expected ident at line 1 column 2");
  EXPECT_EQ(launches, 2);
  ASSERT_NE(slot.current(), nullptr);
  EXPECT_EQ(browse(R"({"operations":[]})").value(), R"({"steps":[]})");
  EXPECT_EQ(launches, 2);
}

TEST_F(RunnerFixture, AClosedSessionIsReplacedByTheNextLaunch) {
  ASSERT_TRUE(browse(R"({"operations":[]})").ok());
  auto first = slot.current();
  // Closing twice must reach the backend once. The fake logs each close it gets, so a count of 1
  // shows that the session itself remembers being closed.
  run(close_browser_session(*first));
  run(close_browser_session(*first));
  EXPECT_EQ(std::count(backends[0]->calls.begin(), backends[0]->calls.end(), "close"), 1);

  // A fresh launch takes the size and mode of the run that caused it, unlike a run that finds an
  // open session.
  ASSERT_TRUE(browse(R"({"operations":[]})", {640, 480, true}).ok());
  EXPECT_EQ(launches, 2);
  EXPECT_EQ(settings.back(), std::make_tuple(640u, 480u, false));
  EXPECT_NE(slot.current(), first);
  // A script that still holds the closed session meets the closed page.
  auto step = run(run_browse_step(*first, op_of(R"({"op":"navigate","url":"about:blank"})")));
  EXPECT_EQ(step.outcome.error(), "Browser not available: Page closed");
}

TEST_F(RunnerFixture, ADeadBrowserIsClosedAndReplacedByTheNextRun) {
  ASSERT_TRUE(browse(R"({"operations":[]})").ok());
  auto first = slot.current();
  backends[0]->alive = false;  // its process died
  ASSERT_TRUE(browse(R"({"operations":[{"op":"scroll","delta_y":1}]})").ok());
  EXPECT_EQ(launches, 2);
  EXPECT_TRUE(first->closed.load());
  // The dead browser gets a close and nothing else. The scroll goes to the new one, so the script
  // does not lose its first step to the dead session.
  EXPECT_EQ(backends[0]->calls, std::vector<std::string>{"close"});
  EXPECT_EQ(backends[1]->calls, std::vector<std::string>{"scroll 1"});
}

TEST_F(RunnerFixture, RunsOnOneSlotTakeTurns) {
  // The session is opened first so that all three runs share backends[0] and its waits can be
  // slowed down before they start.
  ASSERT_TRUE(browse(R"({"operations":[]})").ok());
  backends[0]->waits_take_their_time = true;
  const std::string script =
      R"({"operations":[{"op":"wait","condition":"page_loaded","timeout_ms":30}]})";
  std::vector<async::Task<Result<std::string, std::string>>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(run_browse_script(slot, store, script, {}));
  // All three runs are started together on one slot. If they did not wait for each other, their 30
  // ms waits would overlap and the highest count would be 2 or 3.
  auto results = run(async::join_all(std::move(runs)));
  for (const auto& result : results) EXPECT_TRUE(result.ok());
  EXPECT_EQ(backends[0]->calls.size(), 3u);
  EXPECT_EQ(backends[0]->most_waits_in_flight, 1);
}

TEST_F(RunnerFixture, SessionReferencesLeadTheScript) {
  ::unsetenv(kSessionServicesVariable);
  // The reference in the script names only a key, so the entry is stored under the service used by
  // default, kel-runtime.
  store.entries[{"kel-runtime", "site"}] =
      R"({"cookies":[{"name":"sid","value":"s3cr3t","domain":"127.0.0.1"}],)"
      R"("headers":{"X-A":"1"},"local_storage":{"http://a":{"k":"v"},"http://b":{}}})";
  auto result = browse(R"({"operations":[{"op":"scroll","delta_y":1}],)"
                       R"("session_ref":{"key":"site"}})");
  ASSERT_TRUE(result.ok()) << result.error();
  // Cookies come first, then one storage call per origin, then the script's own steps, so the page
  // state is in place before the script acts. An origin without items still gets its call, and the
  // bundle's headers cause none.
  EXPECT_EQ(backends[0]->calls, (std::vector<std::string>{"cookie sid /", "storage http://a 1",
                                                          "storage http://b 0", "scroll 1"}));
  // The steps added from the bundle appear in the report like any other, so their data must not
  // carry the stored values.
  EXPECT_EQ(result->find("s3cr3t"), std::string::npos);
  EXPECT_NE(result->find(R"("op":"set_local_storage")"), std::string::npos);
}

TEST(SessionRef, ResolvesBundlesWithoutShowingThem) {
  platform::testing::FakeCredentialStore store;
  const std::vector<formats::BrowseOp> script = {formats::ScrollOp{1}};
  // The store is captured by reference, so each row below can put a new bundle under the same key
  // and resolve it again.
  auto resolve = [&](std::optional<formats::SessionRef> ref) {
    return resolve_session_ref(store, ref, script);
  };
  auto names = [](const std::vector<formats::BrowseOp>& ops) {
    std::vector<std::string> out;
    for (const auto& op : ops) out.emplace_back(formats::browse_op_name(op));
    return out;
  };
  EXPECT_EQ(names(resolve(std::nullopt).value()), std::vector<std::string>{"scroll"});

  struct Case {
    const char* stored;
    std::vector<std::string> ops;  // empty: fails with `error`
    const char* error;
  };
  const std::string invalid = "session_ref value is not a valid SessionBundle: ";
  // Headers alone add no step, and a repeated key among the storage items is accepted, while a
  // repeated field of the bundle is an error. A list is read as the fields in order, cookies
  // first. Columns point at the last character read: in {"cookies":null} the null covers 12 to 15.
  // Spaces after the bundle are fine, other text is not.
  const Case cases[] = {
      {"{}", {"scroll"}, ""},
      {R"({"headers":{"Authorization":"MARKER"}} )", {"scroll"}, ""},
      {R"({"cookies":[],"local_storage":{"http://a":{},"http://b":{"k":"v","k":"w"}}})",
       {"set_local_storage", "set_local_storage", "scroll"},
       ""},
      {R"([[{"name":"n","value":"v","domain":"d"}]])", {"set_cookies", "scroll"}, ""},
      {R"({"cookies":null})", {}, "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"cookies":"MARKER"})",
       {},
       "invalid type: string, expected a sequence at line 1 column 19"},
      {R"({"cookies":[{"name":"n","value":"MARKER"}]})",
       {},
       "missing field `domain` at line 1 column 41"},
      {R"({"headers":{"a":1}})",
       {},
       "invalid type: integer, expected a string at line 1 column 17"},
      {R"({"cookies":[]} MARKER)", {}, "trailing characters at line 1 column 16"},
      {R"({"cookies":[],"cookies":[]})", {}, "duplicate field `cookies` at line 1 column 23"},
  };
  for (const Case& c : cases) {
    store.entries[{"kel-runtime", "k"}] = c.stored;
    auto ops = resolve(formats::SessionRef{std::nullopt, "k"});
    if (c.ops.empty()) {
      ASSERT_FALSE(ops.ok()) << c.stored;
      EXPECT_EQ(ops.error(), invalid + c.error);
      // MARKER stands where a secret would be. The parser's message could quote the value it
      // found, and the error must not pass that on.
      EXPECT_EQ(ops.error().find("MARKER"), std::string::npos);
    } else {
      ASSERT_TRUE(ops.ok()) << c.stored << ": " << ops.error();
      EXPECT_EQ(names(*ops), c.ops) << c.stored;
    }
  }

  // Only the beginning is compared: rfind with position 0 can match nowhere else. The store's own
  // error follows the prefix as a JSON object.
  auto absent = resolve(formats::SessionRef{std::nullopt, "nothing"});
  EXPECT_EQ(absent.error().rfind("session_ref: {\"code\":\"not_found\"", 0), 0u) << absent.error();
}

TEST(SessionRef, ReadsOnlyAllowedServices) {
  struct Case {
    std::optional<std::string> service;
    std::optional<std::string> listed;
    bool allowed;
  };
  // No service means the default one, which needs no listing. Names in the list are split at
  // commas, trimmed and compared whole, so "othe" does not match "other". Empty entries are
  // ignored and do not admit an empty service name.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"kel-runtime", std::nullopt, true},
      {"other", std::nullopt, false},
      {"other", " a , other ,b", true},
      {"", ",, ,", false},
      {"othe", "other", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(session_service_allowed(c.service, c.listed), c.allowed)
        << c.service.value_or("(none)") << " in " << c.listed.value_or("(unset)");

  platform::testing::FakeCredentialStore store;
  // The entry exists, so the refusal can only come from the service name and not from a missing
  // key.
  store.entries[{"bank", "k"}] = "{}";
  ::unsetenv(kSessionServicesVariable);
  auto refused = resolve_session_ref(store, formats::SessionRef{"bank", "k"}, {});
  // The raw string needs the delimiter x because the message contains a closing bracket followed
  // by a quote, which would end a plain one.
  EXPECT_EQ(refused.error(),
            R"(session_ref: {"code":"forbidden","message":"service 'bank' is not allowed for )"
            R"x(browser sessions (list it in KEL_BROWSER_SESSION_SERVICES)"})x");
  ::setenv(kSessionServicesVariable, "bank", 1);
  // The variable is read on each call, so the same request passes as soon as the service is
  // listed. The environment belongs to the whole process and has to be reset, or later tests would
  // see the list.
  EXPECT_TRUE(resolve_session_ref(store, formats::SessionRef{"bank", "k"}, {}).ok());
  ::unsetenv(kSessionServicesVariable);
}

TEST(PageStateText, OriginsLiteralsAndScrubbedMessages) {
  // The origin ends at the first slash after "://", and letter case and port are kept as written.
  // A file address has nothing between the slashes, and an address without "://" has no origin.
  const std::pair<const char*, std::optional<std::string>> origins[] = {
      {"https://a.example/path?q", "https://a.example"},
      {"https://a.example?q=1", "https://a.example?q=1"},
      {"HTTP://A:80", "HTTP://A:80"},
      {"file:///tmp/x", "file://"},
      {"about:blank", std::nullopt},
  };
  for (const auto& [url, origin] : origins) EXPECT_EQ(url_origin(url), origin) << url;

  // Quotes, backslashes and control characters are escaped, with the short form where JSON has one
  // and four lower-case hex digits otherwise. The slash, byte 0x7f and non-ASCII text pass through
  // unchanged.
  EXPECT_EQ(json_string_literal("a\"b\\c\nd\te\x01/\x7f\u00e9"),
            "\"a\\\"b\\\\c\\nd\\te\\u0001/\x7f\u00e9\"");
  EXPECT_EQ(json_string_literal("\b\f\r\x1f"), "\"\\b\\f\\r\\u001f\"");

  // The found value is removed and its type name kept. In the first row the value itself contains
  // an escaped quote and ", expected", so its end must be found at the real closing quote and not
  // by searching for that phrase. A field name in backquotes is no found value and stays.
  const std::pair<const char*, const char*> scrubbed[] = {
      {R"(invalid type: string "a\"b, expected x", expected a map)",
       "invalid type: string, expected a map"},
      {"invalid value: integer `-5`, expected u32", "invalid value: integer, expected u32"},
      {"invalid type: floating point `1.5`, expected a string",
       "invalid type: floating point, expected a string"},
      {"invalid type: boolean `true`, expected a string",
       "invalid type: boolean, expected a string"},
      {"invalid type: map, expected a string", "invalid type: map, expected a string"},
      {"missing field `domain`", "missing field `domain`"},
  };
  for (const auto& [message, expected] : scrubbed)
    EXPECT_EQ(without_found_value(message), expected);
}

}  // namespace
}  // namespace kel::browser
