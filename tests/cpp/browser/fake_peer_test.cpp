// The backend's protocol traffic, checked against a scripted DevTools peer
// that is started as the browser: which commands go out with which
// parameters, and how launch failures and missing replies are reported.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "browser/chromium_backend.h"
#include "core/async/async.h"

namespace kel::browser {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each test starts the peer program in place of the browser. The peer is steered by environment
// variables and writes the commands it reads to a log, which the helpers below read back. A child
// gets its environment when it starts, so a test has to set the peer's mode before it calls
// launch().
class FakePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the logs apart when several tests run at the same
    // time.
    dir_ = std::filesystem::temp_directory_path() /
           ("kel-fake-peer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_ = dir_ / "traffic.jsonl";
    ::setenv("KEL_BROWSER_PATH", KEL_FAKE_PEER, 1);
    ::setenv("KEL_FAKE_PEER_LOG", log_.c_str(), 1);
    ::unsetenv("KEL_FAKE_PEER_MODE");
  }
  // A path left set would make later tests of the same program start the peer instead of a
  // browser, and a mode left set would make its peer misbehave.
  void TearDown() override {
    ::unsetenv("KEL_BROWSER_PATH");
    ::unsetenv("KEL_FAKE_PEER_MODE");
    std::filesystem::remove_all(dir_);
  }

  // Hands back the backend's own result unopened, because several tests look at the launch error.
  // The window asked for is 1280x720, which differs on purpose from the viewport the page gets.
  BrowserResult<std::shared_ptr<ChromiumBackend>> launch(ClientTimeouts timeouts = {}) {
    auto launched = async::block_on(launch_chromium_backend(1280, 720, true, timeouts));
    EXPECT_TRUE(launched.ok());
    return std::move(*launched);
  }

  // Every command the peer read, in order.
  std::vector<json> traffic() const {
    // The log holds one JSON object a line and is read afresh at every call. A log that does not
    // exist yet gives an empty list.
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The commands from the `from`-th on, as method and parameters.
  std::vector<std::pair<std::string, json>> commands_since(std::size_t from) const {
    // A command sent without parameters is listed with an empty object, so expectations write
    // json::object() for it.
    std::vector<std::pair<std::string, json>> out;
    auto all = traffic();
    for (std::size_t i = from; i < all.size(); ++i)
      out.emplace_back(all[i]["method"], all[i].value("params", json::object()));
    return out;
  }

  // The commands sent since the previous call (or since `mark_` was set).
  std::vector<std::pair<std::string, json>> since_mark() {
    // The mark moves past what is returned, so each command is seen once. Tests also call this
    // just to drop the commands of a step they do not check.
    auto sent = commands_since(mark_);
    mark_ += sent.size();
    return sent;
  }

  template <class T>
  static T run(async::Task<T> task) {
    // As block_on adds a result layer of its own, only that one is checked here; a backend error
    // stays in the returned value.
    auto done = async::block_on(std::move(task));
    EXPECT_TRUE(done.ok());
    return std::move(*done);
  }
  static void run(async::Task<void> task) { EXPECT_TRUE(async::block_on(std::move(task)).ok()); }

  std::filesystem::path dir_;
  // The peer learns this path through KEL_FAKE_PEER_LOG, which is set before any launch.
  std::filesystem::path log_;
  // Index in the log of the first command not looked at yet. At 0 it would include those of the
  // launch, so tests set it to the current length once the backend is up.
  std::size_t mark_ = 0;
};

using Commands = std::vector<std::pair<std::string, json>>;

TEST_F(FakePeer, LaunchOpensOnePageWithTheClientViewport) {
  auto backend = launch();
  ASSERT_TRUE(backend.ok()) << backend.error().display();
  const auto sent = commands_since(0);
  std::vector<std::string> methods;
  for (const auto& [method, params] : sent) methods.push_back(method);
  // The whole list is compared in order, so an added, dropped or moved launch command fails here.
  // The positions used below rest on this list.
  EXPECT_EQ(methods,
            (std::vector<std::string>{
                "Browser.getVersion", "Target.createTarget", "Target.attachToTarget", "Page.enable",
                "Inspector.enable", "Page.setLifecycleEventsEnabled", "Page.getFrameTree",
                "Emulation.setDeviceMetricsOverride", "Emulation.setTouchEmulationEnabled"}));
  EXPECT_EQ(sent[1].second, json({{"url", "about:blank"}}));
  // T1 is the target id the peer gave out. Flattened sessions share the one connection with the
  // browser instead of wrapping their messages.
  EXPECT_EQ(sent[2].second, json({{"targetId", "T1"}, {"flatten", true}}));
  // The page gets 800x600 although the window was launched with 1280x720.
  EXPECT_EQ(sent[7].second,
            json({{"width", 800}, {"height", 600}, {"deviceScaleFactor", 1}, {"mobile", false}}));
  EXPECT_EQ(sent[8].second, json({{"enabled", false}}));
  EXPECT_EQ((*backend)->get_url().value(), "about:blank");
  run((*backend)->close());
}

TEST_F(FakePeer, PageOperationsSendExactlyTheirCommands) {
  auto launched = launch();
  ASSERT_TRUE(launched.ok()) << launched.error().display();
  auto& backend = *launched;
  // Leaves the launch commands out, so the first since_mark() starts with the navigation.
  mark_ = traffic().size();

  // The page it leaves is asked whether it still answers first.
  ASSERT_TRUE(run(backend->navigate("http://127.0.0.1:9/a")).ok());
  EXPECT_EQ(since_mark(), (Commands{{"Runtime.evaluate", {{"expression", "0"}}},
                                    {"Page.navigate", {{"url", "http://127.0.0.1:9/a"}}}}));
  EXPECT_EQ(backend->get_url().value(), "http://127.0.0.1:9/a");

  auto tree = run(backend->get_accessibility_tree());
  ASSERT_TRUE(tree.ok());
  std::vector<std::string> ids;
  for (const auto& node : *tree) ids.push_back(node.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ax_1", "ax_2", "ax_3", "ax_4"}));
  EXPECT_EQ((*tree)[0].children, (std::vector<std::string>{"ax_2", "ax_3", "ax_4"}));
  // The box is reduced to a width and a height here, while the click further down asks for the box
  // model again.
  EXPECT_EQ((*tree)[1].bounds.width, 20);
  EXPECT_EQ((*tree)[1].bounds.height, 40);
  // A node without a box does not fail the capture; it stays in the tree with zero bounds.
  EXPECT_EQ((*tree)[3].bounds.x, 0);  // its box model failed
  // The capture marks the document it reads before the tree.
  auto sent = since_mark();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::pair<std::string, json>{"Page.getFrameTree", json::object()}));
  EXPECT_EQ(sent[1], (std::pair<std::string, json>{"Accessibility.getFullAXTree", json::object()}));
  // The order of the measurements is left open, but a multiset still shows a node measured twice.
  // Only three ids are expected for four nodes: ax_3 has no backend node, so there is nothing to
  // measure, and a click on it fails below.
  std::multiset<std::int64_t> measured;
  for (std::size_t i = 2; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, "DOM.getBoxModel");
    measured.insert(sent[i].second.at("backendNodeId").get<std::int64_t>());
  }
  EXPECT_EQ(measured, (std::multiset<std::int64_t>{11, 12, 14}));

  // A click and a typing first ask which document the page shows.
  ASSERT_TRUE(run(backend->click("ax_2")).ok());
  // The box is measured anew for the click, so the pointer goes to where the node is now and not
  // to where the capture saw it. Press and release share one point and a click count of 1, which
  // makes them a single click.
  EXPECT_EQ(since_mark(), (Commands{{"Page.getFrameTree", json::object()},
                                    {"DOM.getBoxModel", {{"backendNodeId", 12}}},
                                    {"Input.dispatchMouseEvent",
                                     {{"type", "mousePressed"},
                                      {"x", 20.0},
                                      {"y", 40.0},
                                      {"button", "left"},
                                      {"clickCount", 1}}},
                                    {"Input.dispatchMouseEvent",
                                     {{"type", "mouseReleased"},
                                      {"x", 20.0},
                                      {"y", 40.0},
                                      {"button", "left"},
                                      {"clickCount", 1}}}}));

  // An id without a backend node is refused before anything is sent, even the question about the
  // document.
  auto missing = run(backend->click("ax_3"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "Element not found: No cached BackendNodeId for 'ax_3'. Call "
            "get_accessibility_tree() first.");
  EXPECT_TRUE(since_mark().empty());
  // ax_4 has a backend node but no box, so here the peer's own error text is passed on. The
  // commands sent up to that point are dropped below.
  auto no_box = run(backend->click("ax_4"));
  ASSERT_FALSE(no_box.ok());
  EXPECT_EQ(no_box.error().display(),
            "Element not found: DOM.getBoxModel failed: DOM.getBoxModel: Could not compute box "
            "model.");
  since_mark();

  // The caret goes to the end of the field first; a line break is the Enter key.
  ASSERT_TRUE(run(backend->type_text("ax_4", "a\xF0\x9F\x98\x80\r\n")).ok());
  // The fields shared by the press and the release of Enter. Only the press also carries the text,
  // so that is added to a copy.
  const json enter = {
      {"modifiers", 0}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
  // The event is taken by value, so adding the type leaves the shared template unchanged.
  auto sent_event = [](json event, const char* type) {
    event["type"] = type;
    return std::pair<std::string, json>{"Input.dispatchKeyEvent", event};
  };
  json enter_down = enter;
  enter_down["text"] = "\r";
  const auto typed = since_mark();
  // Five commands prepare the field: document, focus, resolve, caret and release. Then come one
  // char event for each of the two characters and a key-down and key-up for Enter. The pair \r\n
  // counts as one line break, which makes 9.
  ASSERT_EQ(typed.size(), 9u);
  EXPECT_EQ(typed[0], (std::pair<std::string, json>{"Page.getFrameTree", json::object()}));
  EXPECT_EQ(typed[1], (std::pair<std::string, json>{"DOM.focus", {{"backendNodeId", 14}}}));
  EXPECT_EQ(typed[2], (std::pair<std::string, json>{"DOM.resolveNode", {{"backendNodeId", 14}}}));
  EXPECT_EQ(typed[3].first, "Runtime.callFunctionOn");
  EXPECT_EQ(typed[3].second["objectId"], "O14");
  // Only a telling word of the script is looked for, so the rest of its text may change without
  // breaking this test.
  EXPECT_NE(typed[3].second["functionDeclaration"].get<std::string>().find("documentboundary"),
            std::string::npos);
  // The handle from DOM.resolveNode keeps the object alive in the page, so it has to be released
  // once the caret is placed.
  EXPECT_EQ(typed[4],
            (std::pair<std::string, json>{"Runtime.releaseObject", {{"objectId", "O14"}}}));
  EXPECT_EQ(std::vector(typed.begin() + 5, typed.end()),
            (Commands{{"Input.dispatchKeyEvent", {{"type", "char"}, {"text", "a"}}},
                      {"Input.dispatchKeyEvent", {{"type", "char"}, {"text", "\xF0\x9F\x98\x80"}}},
                      sent_event(enter_down, "keyDown"),
                      sent_event(enter, "keyUp")}));

  // Keys carry their code, virtual-key code and text; a modifier other
  // than Shift leaves the text out.
  using M = KeyModifier;
  ASSERT_TRUE(run(backend->press_key("a", {M::Control, M::Shift})).ok());
  ASSERT_TRUE(run(backend->press_key("Enter", {M::Meta, M::Alt})).ok());
  ASSERT_TRUE(run(backend->press_key("MediaPlayPause", {})).ok());
  // DevTools counts modifiers as bits: Alt 1, Control 2, Meta 4 and Shift 8. Control with Shift is
  // 2 + 8 = 10. The key keeps the name it was given and has no text, because Control is held.
  json ctrl_a = {{"modifiers", 10}, {"key", "a"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65}};
  json meta_enter = enter;
  // Meta with Alt is 4 + 1 = 5. The press has no "\r" here, unlike the Enter typed above.
  meta_enter["modifiers"] = 5;
  // A key name without a known code is still sent, by name alone, and is not an error.
  const json unknown = {{"modifiers", 0}, {"key", "MediaPlayPause"}};
  EXPECT_EQ(since_mark(),
            (Commands{sent_event(ctrl_a, "keyDown"), sent_event(ctrl_a, "keyUp"),
                      sent_event(meta_enter, "keyDown"), sent_event(meta_enter, "keyUp"),
                      sent_event(unknown, "keyDown"), sent_event(unknown, "keyUp")}));

  auto png = run(backend->screenshot());
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The target is brought to the front first, then captured.
  EXPECT_EQ(since_mark(), (Commands{{"Target.activateTarget", {{"targetId", "T1"}}},
                                    {"Page.captureScreenshot", {{"format", "png"}}}}));

  run(backend->close());
  // The page is closed before the browser, and the log can still be read after both are gone.
  EXPECT_EQ(since_mark(),
            (Commands{{"Page.close", json::object()}, {"Browser.close", json::object()}}));
}

// After the main frame committed another document, node ids of the earlier
// capture fail as never captured and reach no node; a new capture serves.
TEST_F(FakePeer, NodeIdsActOnlyOnTheDocumentOfTheirCapture) {
  auto launched = launch();
  ASSERT_TRUE(launched.ok()) << launched.error().display();
  auto& backend = *launched;
  // Both cases capture on /a and then move to the given address; the text only names the case in a
  // failure message.
  const struct {
    const char* move;
    const char* url;
  } cases[] = {
      {"a new document", "http://127.0.0.1:9/b"},
      {"the same document again, as from the back-forward cache", "http://127.0.0.1:9/from-cache"},
  };
  // The one command a refused action may send: the question which document is shown. With nothing
  // after it, no DOM or input command reached the page.
  const Commands document_asked{{"Page.getFrameTree", json::object()}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run(backend->navigate("http://127.0.0.1:9/a")).ok());
    ASSERT_TRUE(run(backend->get_accessibility_tree()).ok());
    ASSERT_TRUE(run(backend->navigate(c.url)).ok());
    // Set after the second navigation, so only the commands of the stale clicks and typings are
    // compared.
    mark_ = traffic().size();
    // Both ids had a backend node in the capture on /a, so the refusal comes from the change of
    // document and not from a missing node.
    for (const char* id : {"ax_2", "ax_4"}) {
      const std::string stale = std::string("Element not found: No cached BackendNodeId for '") +
                                id + "'. Call get_accessibility_tree() first.";
      auto clicked = run(backend->click(id));
      ASSERT_FALSE(clicked.ok()) << c.move;
      EXPECT_EQ(clicked.error().display(), stale) << c.move;
      EXPECT_EQ(since_mark(), document_asked) << c.move;
      auto typed = run(backend->type_text(id, "x"));
      ASSERT_FALSE(typed.ok()) << c.move;
      EXPECT_EQ(typed.error().display(), stale) << c.move;
      EXPECT_EQ(since_mark(), document_asked) << c.move;
    }
    // The new capture gives out the same ids again, this time for nodes of the current document,
    // so they work once more.
    ASSERT_TRUE(run(backend->get_accessibility_tree()).ok());
    EXPECT_TRUE(run(backend->click("ax_2")).ok()) << c.move;
    EXPECT_TRUE(run(backend->type_text("ax_4", "x")).ok()) << c.move;
  }
  run(backend->close());
}

TEST_F(FakePeer, WaitsTestTheDeadlineFirst) {
  auto launched = launch();
  ASSERT_TRUE(launched.ok());
  auto& backend = *launched;
  const std::size_t mark = traffic().size();
  using K = WaitCondition::Kind;
  for (K kind : {K::url_changed, K::a11y_contains_text, K::element_with_name, K::page_loaded}) {
    // With a limit of 0 ms the deadline has already passed at the first test. Even page_loaded,
    // which would hold on this page, ends as not met, and no command is sent.
    auto met = run(backend->wait_for({kind, "Go"}, 0));
    ASSERT_TRUE(met.ok());
    EXPECT_FALSE(*met) << static_cast<int>(kind);
  }
  EXPECT_TRUE(commands_since(mark).empty());
  // A loaded page answers after one evaluation.
  EXPECT_TRUE(run(backend->wait_for({K::page_loaded, ""}, 5000)).value());
  // The mark was taken before the waits with a limit of 0. Those sent nothing, so this single
  // evaluation is the whole traffic.
  EXPECT_EQ(commands_since(mark),
            (Commands{{"Runtime.evaluate",
                       {{"expression", "document.readyState"}, {"returnByValue", true}}}}));
  run(backend->close());
}

TEST_F(FakePeer, NavigationErrorTextKeepsTheUrl) {
  auto launched = launch();
  ASSERT_TRUE(launched.ok());
  auto failed = run((*launched)->navigate("http://refused.invalid/"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Navigation failed: net::ERR_CONNECTION_REFUSED");
  // A navigation answered with an error text leaves the page where it was, here on the blank page
  // of the launch.
  EXPECT_EQ((*launched)->get_url().value(), "about:blank");
  run((*launched)->close());
}

TEST_F(FakePeer, LaunchFailures) {
  // The mode is passed to the peer through its environment. "mute:" followed by a command name
  // leaves that command unanswered, so the third case gets as far as opening the page.
  struct Case {
    const char* browser;
    const char* mode;
    const char* text;
  };
  const Case cases[] = {
      // A browser that ends before it answers is reported with its exit and its own reason.
      {KEL_FAKE_PEER, "exit",
       "Browser not available: Failed to launch Chrome: the browser closed the DevTools pipe "
       "(exit status: 3)"},
      {KEL_FAKE_PEER, "fatal",
       "Browser not available: Failed to launch Chrome: the browser closed the DevTools pipe "
       "(signal: 6): Socket path too long: /tmp/x/SingletonSocket."},
      {KEL_FAKE_PEER, "mute:Target.createTarget",
       "Browser not available: Failed to create page: Target.createTarget: no reply within "
       "300 ms"},
      {"/nonexistent/chromium", "",
       "Browser not available: Config error: no Chromium-family browser found (install "
       "chromium or set KEL_BROWSER_PATH)"},
  };
  for (const auto& c : cases) {
    ::setenv("KEL_BROWSER_PATH", c.browser, 1);
    ::setenv("KEL_FAKE_PEER_MODE", c.mode, 1);
    // The launch limit is far above the reply limit, so the muted case ends by the reply time-out,
    // and its message names 300 ms. The last case fails while looking for the browser and starts
    // no peer.
    auto launched = launch({.launch = 5000ms, .reply = 300ms});
    ASSERT_FALSE(launched.ok()) << c.mode;
    EXPECT_EQ(launched.error().display(), c.text);
  }
}

TEST_F(FakePeer, AReplyThatNeverComesTimesOut) {
  ::setenv("KEL_FAKE_PEER_MODE", "mute:Runtime.evaluate", 1);
  // The launch succeeds in this mode because it sends no Runtime.evaluate; get_title is the first
  // call to need one.
  auto launched = launch({.launch = 5000ms, .reply = 200ms});
  ASSERT_TRUE(launched.ok());
  auto title = run((*launched)->get_title());
  ASSERT_FALSE(title.ok());
  EXPECT_EQ(title.error().display(),
            "Platform internal error: Runtime.evaluate: no reply within 200 ms");
  // A page that does not answer a probe either is replaced: the next
  // operation works on a fresh target.
  mark_ = traffic().size();
  auto navigated = run((*launched)->navigate("http://127.0.0.1:9/b"));
  EXPECT_TRUE(navigated.ok()) << navigated.error().display();
  auto sent = since_mark();
  ASSERT_FALSE(sent.empty());
  // The first command after the mark already closes the old target, so the page that did not
  // answer gets no further question. A new target is created straight after.
  EXPECT_EQ(sent[0], (std::pair<std::string, json>{"Target.closeTarget", {{"targetId", "T1"}}}));
  EXPECT_EQ(sent[1].first, "Target.createTarget");
  run((*launched)->close());
}

TEST_F(FakePeer, ABrowserThatGoesDuringANavigationFailsIt) {
  ::setenv("KEL_FAKE_PEER_MODE", "hangup:Page.navigate", 1);
  // The launch sends no Page.navigate, so the peer hangs up only when the test navigates.
  auto launched = launch();
  ASSERT_TRUE(launched.ok());
  auto failed = run((*launched)->navigate("http://127.0.0.1:9/e"));
  ASSERT_FALSE(failed.ok());
  // The call ends with the loss of the connection as its reason, not with a reply time-out.
  EXPECT_EQ(failed.error().display(), "Navigation failed: the browser closed the DevTools pipe");
  EXPECT_EQ((*launched)->get_url().value(), "about:blank");
  // Closing has to succeed even though the browser has already gone.
  run((*launched)->close());
}

TEST_F(FakePeer, PageStateCommands) {
  auto launched = launch();
  ASSERT_TRUE(launched.ok()) << launched.error().display();
  auto& backend = *launched;
  mark_ = traffic().size();
  // The two flags after the path are secure and httpOnly. They appear in the commands only when
  // set: the first cookie is sent without them, the second with both.
  const formats::CookieParam plain{"a", "v", "127.0.0.1", "/", false, false, "Lax"};
  const formats::CookieParam flagged{"b", "w", "127.0.0.1", "/p", true, true, std::nullopt};

  // The blank page of a fresh session takes cookies by domain and path.
  ASSERT_TRUE(run(backend->set_cookies({plain})).ok());
  EXPECT_EQ(
      since_mark(),
      (Commands{
          {"Network.deleteCookies", {{"name", "a"}, {"domain", "127.0.0.1"}, {"path", "/"}}},
          {"Network.setCookies",
           {{"cookies",
             json::array(
                 {{{"name", "a"}, {"value", "v"}, {"domain", "127.0.0.1"}, {"path", "/"}}})}}}}));
  // Before any navigate, storage for an http origin is written from a
  // stand-in document of that origin, then the page returns to the blank.
  ASSERT_TRUE(run(backend->set_local_storage("http://127.0.0.1:9/x", {{"k", "v"}})).ok());
  auto primed = since_mark();
  ASSERT_EQ(primed.size(), 5u);
  EXPECT_EQ(primed[0], (std::pair<std::string, json>{
                           "Fetch.enable",
                           {{"patterns", json::array({{{"urlPattern", "http://127.0.0.1:9/*"},
                                                       {"requestStage", "Request"}}})}}}));
  EXPECT_EQ(primed[1],
            (std::pair<std::string, json>{"Page.navigate", {{"url", "http://127.0.0.1:9/"}}}));
  EXPECT_EQ(primed[2].first, "Runtime.evaluate");
  EXPECT_EQ(primed[3].first, "Fetch.disable");
  EXPECT_EQ(primed[4], (std::pair<std::string, json>{"Page.navigate", {{"url", "about:blank"}}}));
  // The detour through the origin must not show: to the caller the session is still on its blank
  // page.
  EXPECT_EQ(backend->get_url().value(), "about:blank");

  // From here on the session has a real page, so cookies carry its address and storage is written
  // directly.
  ASSERT_TRUE(run(backend->navigate("http://127.0.0.1:9/a/b")).ok());
  since_mark();
  ASSERT_TRUE(run(backend->set_cookies({flagged})).ok());
  auto sent = since_mark();
  ASSERT_EQ(sent.size(), 2u);
  // The deletion gets the page's address too, so both commands refer to the same cookie.
  EXPECT_EQ(sent[0].second["url"], "http://127.0.0.1:9/a/b");
  EXPECT_EQ(sent[1].second["cookies"][0], json({{"name", "b"},
                                                {"value", "w"},
                                                {"domain", "127.0.0.1"},
                                                {"path", "/p"},
                                                {"url", "http://127.0.0.1:9/a/b"},
                                                {"secure", true},
                                                {"httpOnly", true}}));

  ASSERT_TRUE(run(backend->set_extra_headers({{"b", "2"}, {"a", "1"}})).ok());
  // An empty set is still sent, as an empty object, which takes the place of the headers set just
  // before.
  ASSERT_TRUE(run(backend->set_extra_headers({})).ok());
  // JSON objects here are sorted by key, so the order in which the headers were given plays no
  // part in the comparison.
  EXPECT_EQ(since_mark(),
            (Commands{{"Network.enable", json::object()},
                      {"Network.setExtraHTTPHeaders", {{"headers", {{"a", "1"}, {"b", "2"}}}}},
                      {"Network.enable", json::object()},
                      {"Network.setExtraHTTPHeaders", {{"headers", json::object()}}}}));
  // A line break in a value would start a second header, here X-B, so the call is refused. The
  // next since_mark() lists only the storage write, which shows that nothing was sent for these
  // headers.
  auto split = run(backend->set_extra_headers({{"X-A", "v\r\nX-B: w"}}));
  EXPECT_EQ(split.error().display(),
            "Platform internal error: set_extra_headers failed: header names and values may not "
            "hold CR, LF or NUL");

  ASSERT_TRUE(run(backend->set_local_storage("http://127.0.0.1:9", {{"k\"\n", "v"}})).ok());
  // The page is already at this origin, so one evaluation is enough. The quote and the line break
  // of the key are escaped and stay inside the script's string literal.
  EXPECT_EQ(since_mark(), (Commands{{"Runtime.evaluate",
                                     {{"expression", "localStorage.setItem(\"k\\\"\\n\", \"v\")"},
                                      {"awaitPromise", true},
                                      {"returnByValue", true}}}}));
  // Three near misses of the page's origin: no scheme, an upper-case scheme and a second port.
  // Each is refused even with nothing to store, and the empty log below shows that no command went
  // out.
  for (const char* other : {"127.0.0.1:9", "HTTP://127.0.0.1:9", "http://127.0.0.1:9:80"}) {
    auto refused = run(backend->set_local_storage(other, {}));
    EXPECT_EQ(refused.error().display(),
              std::string("Platform internal error: set_local_storage: page must be at origin '") +
                  other +
                  "' first (currently 'http://127.0.0.1:9/a/b'). Add a `navigate` op before "
                  "set_local_storage, or call set_local_storage before any navigate (pre-page "
                  "state).");
  }
  EXPECT_TRUE(since_mark().empty());

  ASSERT_TRUE(run(backend->navigate("data:text/html,x")).ok());
  since_mark();
  // A data: page has no host that could own a cookie, so the call is refused before any command is
  // sent.
  auto data_page = run(backend->set_cookies({plain}));
  EXPECT_EQ(data_page.error().display(),
            "Platform internal error: set_cookie failed: Data URL page can not have cookie");
  EXPECT_TRUE(since_mark().empty());
  run(backend->close());
}

TEST_F(FakePeer, ClosedBackendRefusesPageOperations) {
  auto launched = launch();
  ASSERT_TRUE(launched.ok());
  auto& backend = *launched;
  // Opens a page first, so the last check can show that the URL outlives the close.
  ASSERT_TRUE(run(backend->navigate("http://127.0.0.1:9/c")).ok());
  run(backend->close());
  const std::string closed = "Browser not available: Page closed";
  EXPECT_EQ(run(backend->navigate("http://127.0.0.1:9/d")).error().display(), closed);
  EXPECT_EQ(run(backend->get_title()).error().display(), closed);
  EXPECT_EQ(run(backend->is_page_loaded()).error().display(), closed);
  // A wait on a closed page is an error and not merely "not met", so a caller can tell it from a
  // time-out.
  EXPECT_EQ(run(backend->wait_for({WaitCondition::Kind::page_loaded, ""}, 1000)).error().display(),
            closed);
  EXPECT_EQ(run(backend->screenshot()).error().display(), closed);
  EXPECT_EQ(run(backend->get_accessibility_tree()).error().display(), closed);
  EXPECT_EQ(run(backend->press_key("a", {})).error().display(), closed);
  EXPECT_EQ(run(backend->scroll(10)).error().display(), closed);
  EXPECT_EQ(run(backend->click_at(1, 2)).error().display(), closed);
  EXPECT_EQ(run(backend->type_chars("x")).error().display(), closed);
  EXPECT_EQ(backend->get_url().value(), "http://127.0.0.1:9/c");
  run(backend->close());  // a second close does nothing
}

}  // namespace
}  // namespace kel::browser
