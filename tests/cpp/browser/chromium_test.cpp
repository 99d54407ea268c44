// The backend against Debian's chromium, on pages served on 127.0.0.1: one
// browser (a 3000x2000 window, so the wheel point lies outside the emulated
// 800x600 viewport) serves the page tests; hostile pages (dialogs, scripts
// that never yield, killed renderers) get a browser of their own; the
// shutdown tests launch their own and check that no process of its group
// survives and that no file is left in a private TMPDIR.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "browser/browse_script_runner.h"
#include "browser/chromium_backend.h"
#include "browser/devtools/profile_dir.h"
#include "core/async/async.h"
#include "core/json/writer.h"
#include "core/process/child_process.h"
#include "core/trace.h"
#include "cpp/core/http/loopback_server.h"
#include "cpp/inference/temp_dir.h"
#include "cpp/platform/fake_credential_store.h"

namespace kel::browser {
namespace {

using namespace std::chrono_literals;
using http::testing::LoopbackServer;
using http::testing::ServerConnection;
using http::testing::ServerRequest;

// The button has no padding or border, so its box is exactly 120x40 at 100,150, which the snapshot
// test relies on. The handlers report through document.title, so a test learns of a click, key or
// scroll by reading the title. The 5000px block gives the page room to scroll.
const char* kIndex = R"(<!doctype html><html><head><title>Loopback page</title></head><body>
<p>Welcome to the test page</p>
<button id="go" style="position:absolute;left:100px;top:150px;width:120px;height:40px;padding:0;border:0">Go</button>
<input id="field" aria-label="Field" style="position:absolute;left:100px;top:250px;width:200px">
<a href="/hanging" style="position:absolute;left:100px;top:350px">Next page</a>
<div style="height:5000px"></div>
<script>
document.getElementById('go').addEventListener('click',
    e => { document.title = 'clicked ' + e.clientX + ',' + e.clientY; });
document.addEventListener('keydown', e => {
  if (e.key === 'K') document.title = 'key ' + e.key + ' ctrl=' + e.ctrlKey + ' shift=' + e.shiftKey;
});
window.addEventListener('scroll', () => { document.title = 'scrolled ' + Math.round(scrollY); });
</script></body></html>)";

// Its image never arrives, so the document stays "interactive".
const char* kHanging =
    R"(<!doctype html><html><head><title>Hanging</title></head><body><img src="/hang.png"></body></html>)";

// The title element is left out, so get_title has to answer with an empty string and not with an
// error.
const char* kNoTitle = "<!doctype html><html><body><p>No title here</p></body></html>";

// The title element comes before the script, so the title is already set when the alert blocks the
// parser.
const char* kAlertOnce = "<!doctype html><title>Greeted</title><script>alert('hello')</script>";
// Each answered alert opens the next at once, so the parser does not get past the script and the
// load cannot finish.
const char* kAlertLoop =
    "<!doctype html><title>Alerts</title><script>for(;;)alert('again')</script>";
// Five a second: too few for a burst, so found while the load stalls.
const char* kSlowAlertLoop =
    "<!doctype html><title>Slow alerts</title><script>"
    "for(;;){ alert('again'); const t = Date.now(); while (Date.now() - t < 200) {} }</script>";
// Asks every 200 ms and shows the answer and how often it asked.
const char* kConfirms = R"(<!doctype html><title>Confirms</title><p id="out">none yet</p><script>
let n = 0;
setInterval(() => {
  const ok = confirm('sure?');
  document.getElementById('out').textContent = 'answer ' + ok + ' ' + (++n);
}, 200);
</script>)";
// Asks about every 60 ms: below a burst, so a navigation away races a dialog.
const char* kFrequentConfirms =
    "<!doctype html><title>Frequent confirms</title><script>setInterval(() => confirm('sure?'), 60)"
    "</script>";
// The script spins while the document is still being parsed, so the load event cannot fire until
// something stops the script.
const char* kSpin = "<!doctype html><title>Spin</title><script>for(;;){}</script>";
// The loop starts 100 ms after the load event, so the navigation itself succeeds and only later
// calls meet a blocked main thread.
const char* kSpinAfterLoad =
    "<!doctype html><title>Spin later</title><p>Loaded</p>"
    "<script>onload = () => setTimeout(() => { for(;;){} }, 100)</script>";

void serve(ServerConnection& connection, const ServerRequest& request) {
  // Built on the first request and only read after that. Targets are matched whole, so a query
  // string would miss its page.
  static const std::map<std::string, const char*> pages = {
      {"/", kIndex},
      {"/hanging", kHanging},
      {"/notitle", kNoTitle},
      {"/alert", kAlertOnce},
      {"/alerts", kAlertLoop},
      {"/confirms", kConfirms},
      {"/spin", kSpin},
      {"/spin-later", kSpinAfterLoad},
      {"/slow-alerts", kSlowAlertLoop},
      {"/frequent-confirms", kFrequentConfirms}};
  if (request.target == "/hang.png") return;  // never answered
  auto page = pages.find(request.target);
  // Paths outside the table, such as an icon the browser asks for by itself, get a 404 and do not
  // hold a load open.
  if (page == pages.end()) {
    connection.send(http::testing::response(404, "", "Content-Type: text/plain\r\n"));
    return;
  }
  connection.send(http::testing::response(200, page->second, "Content-Type: text/html\r\n"));
}

template <class T>
T run(async::Task<T> task) {
  // block_on wraps the task's value in a result of its own, and only that outer layer is checked
  // here. For backend calls the value is itself a result, so callers still have to test it, as
  // title() and open() do.
  auto done = async::block_on(std::move(task));
  EXPECT_TRUE(done.ok());
  return std::move(*done);
}
void run(async::Task<void> task) {
  EXPECT_TRUE(async::block_on(std::move(task)).ok());
}

std::shared_ptr<ChromiumBackend> launch(std::uint32_t width, std::uint32_t height,
                                        ClientTimeouts timeouts = {}) {
  // A failed launch is recorded as a test failure and also yields null, so callers must check the
  // pointer: the fixture does so in SetUp, the shutdown tests with ASSERT_TRUE.
  auto launched = run(launch_chromium_backend(width, height, true, timeouts));
  EXPECT_TRUE(launched.ok()) << launched.error().display();
  return launched.ok() ? *launched : nullptr;
}

std::string file_text(const std::filesystem::path& path) {
  // Reading up to the end of the stream also works for /proc files, which report a size of 0. A
  // file that cannot be opened yields an empty string, as when a process ends between the listing
  // and the read.
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The running processes of a group (zombies waiting for their reaper run
// nothing and are left out).
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the entries of /proc made up wholly of digits are processes; the others are kernel
    // information.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = file_text(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. In "12 (a) b) S 1 12" the text after it gives state S, parent
    // 1 and group 12.
    const auto close = text.rfind(')');
    // Empty text means the process has ended since the listing, so it is no longer a member.
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group;
    if (group == pgid && state != 'Z') members.push_back(std::stoi(name));
  }
  return members;
}

bool group_runs(pid_t pgid) {
  return !group_members(pgid).empty();
}

// SIGKILLs the group's renderers of web pages; yields how many there were.
int kill_page_renderers(pid_t pgid) {
  int killed = 0;
  for (pid_t pid : group_members(pgid)) {
    // The arguments in cmdline are separated by NUL bytes. The string keeps them and find()
    // searches past them, so a flag is found wherever it stands.
    const std::string args = file_text("/proc/" + std::to_string(pid) + "/cmdline");
    if (args.find("--type=renderer") == std::string::npos ||
        args.find("--top-chrome-webui") != std::string::npos)
      continue;
    // Only delivered signals count, so a renderer that ended by itself in the meantime does not
    // raise the number the tests compare with 0.
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

// The steady clock does not jump when the system time is set, so the limits in the tests hold.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True once no process of the group runs (waits up to 10 s).
bool group_gone(pid_t pgid) {
  // Processes end some time after the close or the signal, so a single look would race them. 200
  // looks, 50 ms apart, make up the 10 s; a group that is already gone returns without a sleep.
  for (int i = 0; i < 200; ++i) {
    if (!group_runs(pgid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Yields the first match in tree order, or null. The pointer leads into the caller's vector, so it
// is valid only while that vector lives and is not assigned again.
const AccessibilityNode* find_named(const std::vector<AccessibilityNode>& nodes,
                                    const std::string& role, const std::string& name) {
  for (const auto& node : nodes)
    if (node.role == role && node.name == name) return &node;
  return nullptr;
}

// Server and browser are shared by the whole suite, so a test finds the page its predecessor left.
// That is why the tests after the first begin by opening a page of their own.
class Chromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<LoopbackServer>(serve);
    backend_ = launch(3000, 2000);
  }
  // The browser is closed before the server goes away, because it may still hold connections, such
  // as the one waiting for /hang.png. After a failed launch there is no browser to close.
  static void TearDownTestSuite() {
    if (backend_) run(backend_->close());
    backend_.reset();
    server_.reset();
  }
  void SetUp() override {
    // The failed launch was already reported during suite set-up; the skip keeps the test bodies
    // from using a null backend.
    if (!backend_) GTEST_SKIP() << "no browser";
  }

  // An error is recorded as a failure and then reads as an empty title, so the polling in
  // title_becomes can go on.
  static std::string title() {
    auto got = run(backend_->get_title());
    EXPECT_TRUE(got.ok()) << got.error().display();
    return got.ok() ? *got : std::string();
  }
  // The ASSERT leaves only this function, not the test that called it, and it needs a void return
  // type. A test therefore goes on after a failed open and its later checks fail as well.
  static void open(const std::string& path) {
    auto done = run(backend_->navigate(server_->url(path)));
    ASSERT_TRUE(done.ok()) << done.error().display();
  }
  // Taking the tree also renews the ids that click and type_text accept, so tests take a snapshot
  // before they use an id.
  static std::vector<AccessibilityNode> snapshot() {
    auto tree = run(backend_->get_accessibility_tree());
    EXPECT_TRUE(tree.ok()) << tree.error().display();
    return tree.ok() ? *tree : std::vector<AccessibilityNode>{};
  }
  // Waits up to 5 s for the title to become `expected`.
  static std::string title_becomes(const std::string& expected) {
    std::string now;
    // The title is read before each comparison, so a match at the first look costs no sleep. The
    // last title seen is returned even after the time is up, so a failed EXPECT_EQ shows what the
    // page said.
    for (int i = 0; i < 100 && (now = title()) != expected; ++i) std::this_thread::sleep_for(50ms);
    return now;
  }

  // HostilePages inherits these same two variables and fills them again in its own suite set-up.
  // This works because gtest tears one suite down before it sets up the next.
  static inline std::unique_ptr<LoopbackServer> server_;
  static inline std::shared_ptr<ChromiumBackend> backend_;
};

TEST_F(Chromium, NavigateTitleAndLoadState) {
  // This holds only while no page has been opened in the shared browser, so this test has to stay
  // the first of its suite.
  EXPECT_EQ(backend_->get_url().value(), "about:blank");
  open("/");
  EXPECT_EQ(backend_->get_url().value(), server_->url("/"));
  EXPECT_EQ(title(), "Loopback page");
  EXPECT_TRUE(run(backend_->is_page_loaded()).value());
  open("/notitle");
  EXPECT_EQ(title(), "");
}

TEST_F(Chromium, UnreachablePortFailsAndKeepsTheUrl) {
  open("/");
  // A port that was just free refuses connections.
  int port = 0;
  {
    // The server is destroyed at the end of this block, before the navigation, so the port number
    // has to be copied out first. The handler is empty because no request is expected.
    LoopbackServer closed([](ServerConnection&, const ServerRequest&) {});
    port = closed.port();
  }
  auto failed = run(backend_->navigate("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Navigation failed: net::ERR_CONNECTION_REFUSED");
  // The failed navigation must not be taken over as the current URL: the page opened first still
  // counts.
  EXPECT_EQ(backend_->get_url().value(), server_->url("/"));
}

TEST_F(Chromium, ScreenshotIsAPngOfTheEmulatedViewport) {
  open("/");
  auto png = run(backend_->screenshot());
  ASSERT_TRUE(png.ok()) << png.error().display();
  // A PNG starts with an 8-byte signature, then the header chunk's length and type of 4 bytes
  // each. The width therefore lies at offset 16 and the height at 20, and the two reads need 24
  // bytes.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  // PNG numbers are big-endian. The width 800 is stored as 00 00 03 20, which gives 3 * 256 + 32.
  // The bytes are read as unsigned, since a signed char of 0x80 or more would spoil the sum.
  auto be32 = [&](std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(png->data() + at);
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
  // The browser window is 3000x2000, so 800x600 shows that the picture follows the emulated size
  // and not the window.
  EXPECT_EQ(be32(16), 800);
  EXPECT_EQ(be32(20), 600);
}

TEST_F(Chromium, SnapshotHasBoxesAndClickHitsTheQuadCentre) {
  open("/");
  auto nodes = snapshot();
  const AccessibilityNode* go = find_named(nodes, "button", "Go");
  ASSERT_NE(go, nullptr);
  EXPECT_EQ(go->bounds.x, 100);
  EXPECT_EQ(go->bounds.y, 150);
  EXPECT_EQ(go->bounds.width, 120);
  EXPECT_EQ(go->bounds.height, 40);
  ASSERT_FALSE(nodes.empty());
  // Ids are positions: increasing, and the browser's ignored nodes leave gaps.
  bool gap = false;
  // An id is a three-character prefix and a number, so substr(3) turns "ax_7" into 7. Neighbours
  // such as ax_2 and ax_5 are in order and also count as a gap.
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const auto before = std::stoul(nodes[i - 1].id.substr(3));
    const auto after = std::stoul(nodes[i].id.substr(3));
    EXPECT_LT(before, after);
    gap = gap || after > before + 1;
  }
  EXPECT_TRUE(gap);
  ASSERT_TRUE(run(backend_->click(go->id)).ok());
  // The centre of the box is 100 + 120 / 2 = 160 and 150 + 40 / 2 = 170. The page sets its title
  // in an event handler, so the test polls for it.
  EXPECT_EQ(title_becomes("clicked 160,170"), "clicked 160,170");
}

TEST_F(Chromium, TypeAndKeysReachThePage) {
  open("/");
  auto nodes = snapshot();
  const AccessibilityNode* field = find_named(nodes, "textbox", "Field");
  ASSERT_NE(field, nullptr);
  // The text holds a two-byte and a four-byte UTF-8 character. The second takes a surrogate pair
  // in the page's UTF-16, so typing by single code units would break it.
  const std::string text = "h\xC3\xA9 \xF0\x9F\x98\x80!";
  ASSERT_TRUE(run(backend_->type_text(field->id, text)).ok());
  // The new snapshot replaces the vector the old pointer led into, so the field has to be looked
  // up again before its value is read.
  field = find_named(nodes = snapshot(), "textbox", "Field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->value, text);

  // The page's key handler reacts to an upper-case K only, so the text typed before has left the
  // title alone.
  ASSERT_TRUE(run(backend_->press_key("K", {KeyModifier::Control, KeyModifier::Shift})).ok());
  EXPECT_EQ(title_becomes("key K ctrl=true shift=true"), "key K ctrl=true shift=true");
}

TEST_F(Chromium, ScrollAimsInsideTheViewportOfALargeWindow) {
  open("/");
  // The page is more than 5000 px high, so a scroll of 400 is not cut short at the end. The title
  // changes only if the wheel event reaches the emulated 800x600 area.
  ASSERT_TRUE(run(backend_->scroll(400)).ok());
  EXPECT_EQ(title_becomes("scrolled 400"), "scrolled 400");
}

TEST_F(Chromium, WaitConditionsMetAndTimedOut) {
  open("/");
  using K = WaitCondition::Kind;
  struct Case {
    WaitCondition condition;
    std::uint64_t timeout_ms;
    bool met;
  };
  // The deadline is tested first, so a limit of 0 fails even on a loaded page. Contained text may
  // be a part, as "the test" within the paragraph, but an element's name has to match whole: "G"
  // does not find "Go".
  const Case cases[] = {
      {{K::page_loaded, ""}, 2000, true},
      {{K::page_loaded, ""}, 0, false},
      {{K::a11y_contains_text, "the test"}, 2000, true},
      {{K::a11y_contains_text, "absent words"}, 300, false},
      {{K::element_with_name, "Go"}, 2000, true},
      {{K::element_with_name, "G"}, 300, false},
      {{K::url_changed, ""}, 300, false},
  };
  for (const auto& c : cases) {
    auto met = run(backend_->wait_for(c.condition, c.timeout_ms));
    ASSERT_TRUE(met.ok()) << met.error().display();
    EXPECT_EQ(*met, c.met) << static_cast<int>(c.condition.kind) << " " << c.condition.text;
  }
  // A click on the link starts a navigation to a page that never finishes.
  const std::vector<AccessibilityNode> nodes = snapshot();
  const AccessibilityNode* link = find_named(nodes, "link", "Next page");
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(run(backend_->click(link->id)).ok());
  // The three waits follow the navigation: the URL changes, then the new document appears in the
  // tree under its title, the only place that says "Hanging". The load must stay unfinished,
  // because the image is still awaited.
  EXPECT_TRUE(run(backend_->wait_for({K::url_changed, ""}, 5000)).value());
  EXPECT_TRUE(run(backend_->wait_for({K::element_with_name, "Hanging"}, 5000)).value());
  EXPECT_FALSE(run(backend_->wait_for({K::page_loaded, ""}, 400)).value());
}

// A browser of its own, with a reply time-out short enough that a page
// left hanging fails its test instead of stalling the suite.
class HostilePages : public Chromium {
 protected:
  // This hides the base's set-up, while the base's tear-down serves both suites. The time-outs are
  // 20 s for the launch and 15 s for a reply. The tests allow 10 s or less, so a call that ends
  // only by the reply time-out fails its check.
  static void SetUpTestSuite() {
    server_ = std::make_unique<LoopbackServer>(serve);
    backend_ = launch(1280, 720, {20s, 15s});
  }

  // Runs one browse step on the fixture's browser.
  static BrowseStepOutcome step(const std::string& op_json) {
    // A session made for one step around the shared backend, so steps run one after the other act
    // on the same page.
    BrowserSession session(backend_);
    auto outcome =
        run(run_browse_step(session, formats::parse_record<formats::BrowseOp>(op_json).value()));
    session.closed = true;  // the fixture closes the browser
    return outcome;
  }
};

// Counts the events with this message whose "type" field equals the given text, so alerts and
// confirms can be told apart.
std::size_t events_named(const core::TraceCapture& trace, const std::string& message,
                         const std::string& type) {
  std::size_t count = 0;
  for (const auto& event : trace.events())
    for (const auto& field : event.fields)
      if (event.message == message && field.name == "type" &&
          field.value == core::TraceField::Value(type))
        ++count;
  return count;
}

TEST_F(HostilePages, DialogsAreAnsweredAndLogged) {
  // The capture has to start before the first page opens, or the alert's event would be missed.
  core::ScopedTraceCapture trace;
  const auto start = std::chrono::steady_clock::now();
  open("/alert");
  EXPECT_EQ(title(), "Greeted");
  // The page keeps asking while a wait and an observe run; every confirm is
  // dismissed.
  open("/confirms");
  // The page numbers its answers, so "answer false 3" appears only after three confirms were
  // dismissed. That is also why at least three events are expected below, while the single alert
  // gives exactly one.
  auto waited = step(R"({"op":"wait","condition":"a11y_contains_text:answer false 3"})");
  ASSERT_TRUE(waited.outcome.ok()) << waited.outcome.error();
  EXPECT_EQ(json::to_compact(*waited.outcome),
            R"({"condition":"a11y_contains_text:answer false 3","success":true})");
  auto observed = step(R"({"op":"observe"})");
  ASSERT_TRUE(observed.outcome.ok()) << observed.outcome.error();
  EXPECT_EQ(json::to_compact((*observed.outcome)["title"]), R"("Confirms")");
  EXPECT_LT(seconds_since(start), 10);
  EXPECT_EQ(events_named(trace, "JavaScript dialog accepted", "alert"), 1u);
  EXPECT_GE(events_named(trace, "JavaScript dialog dismissed", "confirm"), 3u);
}

// An alert loop, fast or slow, fails its call; a script that never yields is stopped and
// its page loads. Either way the site's next page loads at once.
TEST_F(HostilePages, AHostilePageLeavesItsSiteWorking) {
  struct Case {
    const char* path;
    const char* error;  // empty: the navigation succeeds
  };
  const Case cases[] = {
      {"/alerts", "Navigation failed: the page opened JavaScript dialogs in a loop"},
      {"/slow-alerts", "Navigation failed: the page opened JavaScript dialogs in a loop"},
      {"/spin", ""},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto navigated = run(backend_->navigate(server_->url(c.path)));
    // An empty string stands for success on both sides, so one comparison covers the failing and
    // the loading pages.
    EXPECT_EQ(navigated.ok() ? "" : navigated.error().display(), c.error) << c.path;
    EXPECT_LT(seconds_since(start), 10) << c.path;
    // The clock starts anew, so the recovery is timed apart from the hostile navigation before it.
    start = std::chrono::steady_clock::now();
    open("/");
    EXPECT_EQ(title(), "Loopback page");
    EXPECT_LT(seconds_since(start), 5) << c.path;
  }
}

// A dialog opening while the page is left must not hold the next page.
TEST_F(HostilePages, LeavingAPageThatKeepsAskingLoadsTheNextPage) {
  for (int round = 0; round < 6; ++round) {
    open("/frequent-confirms");
    // The delays run from 0 to 85 ms in steps of 17, against a dialog about every 60 ms. Each
    // round thus leaves the page at another point between two dialogs.
    std::this_thread::sleep_for(std::chrono::milliseconds(17 * round));
    const auto start = std::chrono::steady_clock::now();
    auto navigated = run(backend_->navigate(server_->url("/")));
    EXPECT_TRUE(navigated.ok()) << navigated.error().display() << " in round " << round;
    EXPECT_EQ(title(), "Loopback page");
    EXPECT_LT(seconds_since(start), 10) << round;
  }
}

TEST_F(HostilePages, AWaitOnAStuckPageEndsNearItsLimit) {
  open("/spin-later");
  std::this_thread::sleep_for(300ms);  // the script has started spinning
  using K = WaitCondition::Kind;
  for (const WaitCondition& condition :
       {WaitCondition{K::page_loaded, ""}, WaitCondition{K::a11y_contains_text, "Loaded"}}) {
    const auto start = std::chrono::steady_clock::now();
    // Both conditions would hold if the page could answer, but its main thread is blocked. The
    // wait has to end as not met, without an error, and not before its 1200 ms are over.
    auto met = run(backend_->wait_for(condition, 1200));
    const double took = seconds_since(start);
    ASSERT_TRUE(met.ok()) << met.error().display();
    EXPECT_FALSE(*met);
    EXPECT_GE(took, 1.2);
    EXPECT_LT(took, 10);
  }
  const auto start = std::chrono::steady_clock::now();
  open("/");
  EXPECT_EQ(title(), "Loopback page");
  EXPECT_LT(seconds_since(start), 10);
}

TEST_F(HostilePages, AKilledRendererFailsTheCallInProgressAndIsReplaced) {
  open("/");
  // The navigation below blocks this thread, so the kill has to come from another one. Half a
  // second lets the load get under way, and /hanging cannot finish before the signal.
  std::thread killer([] {
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(kill_page_renderers(backend_->process_group()), 0);
  });
  const auto start = std::chrono::steady_clock::now();
  auto failed = run(backend_->navigate(server_->url("/hanging")));  // never finishes loading
  // Joined before any ASSERT, because a return with the thread still joinable would terminate the
  // whole program.
  killer.join();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Navigation failed: the page's renderer crashed");
  EXPECT_LT(seconds_since(start), 10);
  open("/");
  EXPECT_NE(find_named(snapshot(), "button", "Go"), nullptr);

  // Killed between calls: the next call finds a fresh page.
  ASSERT_GT(kill_page_renderers(backend_->process_group()), 0);
  // Gives the browser time to report the crash, so that it falls between two calls and not into
  // the next one.
  std::this_thread::sleep_for(500ms);
  open("/");
  EXPECT_EQ(title(), "Loopback page");
}

TEST_F(HostilePages, ADeadBrowserIsRelaunchedByTheNextRun) {
  BrowserSessionSlot slot;
  platform::testing::FakeCredentialStore store;
  const std::string script =
      R"({"operations":[{"op":"navigate","url":")" + server_->url("/") + R"("},{"op":"observe"}]})";
  auto ok_run = [&] {
    auto result = run(run_browse_script(slot, store, script, {}));
    ASSERT_TRUE(result.ok()) << result.error();
    // A failed step is reported inside the result text, so a successful run alone does not show
    // that both operations worked.
    EXPECT_EQ(result->find(R"("status":"error")"), std::string::npos) << *result;
  };
  ok_run();
  auto first = slot.current();
  const pid_t group = dynamic_cast<ChromiumBackend&>(*first->backend).process_group();
  // A positive number signals just the process with that id, the group's leader. With -group the
  // helpers would be killed here too, and the check at the end would show nothing.
  ASSERT_EQ(::kill(group, SIGKILL), 0);  // the browser process, as the OOM killer would
  // Waits up to 10 s for the backend to notice the death, so the second run starts on a session
  // that is known to be dead.
  for (int i = 0; i < 200 && first->backend->browser_alive(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(first->backend->browser_alive());
  ok_run();
  auto second = slot.current();
  EXPECT_NE(second, first);
  EXPECT_TRUE(group_gone(group));  // the dead browser's helpers went with it
  // This browser belongs to the slot and not to the fixture, so the test closes it itself.
  run(close_browser_session(*second));
}

TEST(ChromiumShutdown, CloseLeavesNoProcessAndRefusesPageOperations) {
  auto backend = launch(1280, 720);
  ASSERT_TRUE(backend);
  // Read while the browser runs, since the group id is needed after the close to look for
  // survivors.
  const pid_t group = backend->process_group();
  run(backend->close());
  EXPECT_TRUE(group_gone(group));
  auto refused = run(backend->navigate("about:blank"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Browser not available: Page closed");
  // The URL is still answered after the close, unlike the page operations. The second close below
  // must succeed as well.
  EXPECT_EQ(backend->get_url().value(), "about:blank");
  run(backend->close());
}

TEST(ChromiumShutdown, DroppingTheLastReferenceKillsTheBrowser) {
  auto backend = launch(1280, 720);
  ASSERT_TRUE(backend);
  const pid_t group = backend->process_group();
  // There is no close() here: giving up the only reference has to end the whole process group.
  backend.reset();
  EXPECT_TRUE(group_gone(group));
}

// The helper's options for a run with `tmpdir` as its TMPDIR.
process::SpawnOptions helper(std::vector<std::string> args, const std::filesystem::path& tmpdir) {
  process::SpawnOptions options;
  options.program = KEL_EXIT_HELPER;
  options.args = std::move(args);
  // The variable is changed for the child only; the test program keeps its own TMPDIR.
  options.environment = devtools::environment_with_tmpdir(tmpdir);
  return options;
}

std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

bool helper_succeeds(std::vector<std::string> args, const std::filesystem::path& tmpdir) {
  auto out = async::block_on(process::run(helper(std::move(args), tmpdir), "", 60s));
  // Three layers have to succeed: the event loop, the run of the process and its exit status. The
  // helper exits with 2 after a failed launch and 3 after a failed close, so both come out as
  // false here.
  return out.ok() && out->ok() && (*out)->status.success();
}

TEST(ChromiumShutdown, LaunchAndCloseCyclesLeaveTmpdirEmpty) {
  testing::TempDir tmpdir;
  // Three cycles in one process, so something left behind by any of them would still be there at
  // the end.
  ASSERT_TRUE(helper_succeeds({"cycles", "3"}, tmpdir.path()));
  EXPECT_EQ(entries_of(tmpdir.path()), std::vector<std::string>{});
}

TEST(ChromiumShutdown, ALaunchSweepsProfilesOfGoneRuntimesOnly) {
  testing::TempDir tmpdir;
  // This directory is named like a profile but belongs to no runtime. Launches must leave it
  // alone, so it is expected in both listings below.
  std::filesystem::create_directory(tmpdir.path() / "kel-chromium-unowned");
  // A runtime that holds its browser, then one killed before it could
  // remove its profile.
  auto holder = process::spawn(helper({"hold"}, tmpdir.path()));
  ASSERT_TRUE(holder.ok()) << holder.error();
  auto out = holder->take_stdout();
  std::string line;
  std::array<char, 64> chunk;
  // A read may return only part of the line, so reading goes on to the line break. A read of 0
  // bytes means the helper has ended, which fails the test instead of looping for ever.
  while (line.find('\n') == std::string::npos) {
    auto got = async::block_on(out->read_some(chunk));
    ASSERT_TRUE(got.ok() && got->ok() && **got > 0);
    line.append(chunk.data(), **got);
  }
  // Conversion stops at the line break. The group is needed because a helper killed by SIGKILL
  // runs no exit handler, so its browser has to be killed separately.
  const pid_t group = std::stoi(line);
  // The holder is still running, so this launch must spare its profile, while the launch's own
  // profile is removed again.
  ASSERT_TRUE(helper_succeeds({"cycles", "1"}, tmpdir.path()));
  EXPECT_EQ(entries_of(tmpdir.path()).size(), 2u);  // the holder's profile and the unowned one

  ::kill(holder->id(), SIGKILL);
  ::kill(-group, SIGKILL);
  // Reaps the helper, so it is fully gone before the next launch decides what to do with its
  // profile.
  ASSERT_TRUE(async::block_on(holder->wait()).ok());
  EXPECT_TRUE(group_gone(group));
  ASSERT_TRUE(helper_succeeds({"cycles", "1"}, tmpdir.path()));
  EXPECT_EQ(entries_of(tmpdir.path()), std::vector<std::string>{"kel-chromium-unowned"});
}

TEST(ChromiumShutdown, ProcessExitKillsALiveBrowser) {
  process::SpawnOptions options;
  options.program = KEL_EXIT_HELPER;
  // Without arguments the helper launches, prints the group and calls exit without closing, so
  // only its exit handling can end the browser.
  auto out = async::block_on(process::run(options, "", 60s));
  ASSERT_TRUE(out.ok() && out->ok());
  ASSERT_TRUE((*out)->status.success()) << (*out)->status.display();
  const pid_t group = std::stoi((*out)->stdout_text);
  EXPECT_TRUE(group_gone(group));
}

}  // namespace
}  // namespace kel::browser
