// The backend against Debian's chromium, on pages served on 127.0.0.1: one
// browser (a 3000x2000 window, so the wheel point lies outside the emulated
// 800x600 viewport) serves the page tests; the shutdown tests launch their
// own and check that no process of its group survives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "browser/chromium_backend.h"
#include "core/async/async.h"
#include "core/process/child_process.h"
#include "cpp/core/http/loopback_server.h"

namespace kel::browser {
namespace {

using namespace std::chrono_literals;
using http::testing::LoopbackServer;
using http::testing::ServerConnection;
using http::testing::ServerRequest;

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

const char* kNoTitle = "<!doctype html><html><body><p>No title here</p></body></html>";

void serve(ServerConnection& connection, const ServerRequest& request) {
  static const std::map<std::string, const char*> pages = {
      {"/", kIndex}, {"/hanging", kHanging}, {"/notitle", kNoTitle}};
  if (request.target == "/hang.png") return;  // never answered
  auto page = pages.find(request.target);
  if (page == pages.end()) {
    connection.send(http::testing::response(404, "", "Content-Type: text/plain\r\n"));
    return;
  }
  connection.send(http::testing::response(200, page->second, "Content-Type: text/html\r\n"));
}

template <class T>
T run(async::Task<T> task) {
  auto done = async::block_on(std::move(task));
  EXPECT_TRUE(done.ok());
  return std::move(*done);
}
void run(async::Task<void> task) {
  EXPECT_TRUE(async::block_on(std::move(task)).ok());
}

std::shared_ptr<ChromiumBackend> launch(std::uint32_t width, std::uint32_t height) {
  auto launched = run(launch_chromium_backend(width, height, true));
  EXPECT_TRUE(launched.ok()) << launched.error().display();
  return launched.ok() ? *launched : nullptr;
}

// Whether a process of the group still runs (zombies waiting for their
// reaper run nothing and count as gone).
bool group_runs(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group;
    if (group == pgid && state != 'Z') return true;
  }
  return false;
}

// True once no process of the group runs (waits up to 10 s).
bool group_gone(pid_t pgid) {
  for (int i = 0; i < 200; ++i) {
    if (!group_runs(pgid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

const AccessibilityNode* find_named(const std::vector<AccessibilityNode>& nodes,
                                    const std::string& role, const std::string& name) {
  for (const auto& node : nodes)
    if (node.role == role && node.name == name) return &node;
  return nullptr;
}

class Chromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<LoopbackServer>(serve);
    backend_ = launch(3000, 2000);
  }
  static void TearDownTestSuite() {
    if (backend_) run(backend_->close());
    backend_.reset();
    server_.reset();
  }
  void SetUp() override {
    if (!backend_) GTEST_SKIP() << "no browser";
  }

  static std::string title() {
    auto got = run(backend_->get_title());
    EXPECT_TRUE(got.ok()) << got.error().display();
    return got.ok() ? *got : std::string();
  }
  static void open(const std::string& path) {
    auto done = run(backend_->navigate(server_->url(path)));
    ASSERT_TRUE(done.ok()) << done.error().display();
  }
  static std::vector<AccessibilityNode> snapshot() {
    auto tree = run(backend_->get_accessibility_tree());
    EXPECT_TRUE(tree.ok()) << tree.error().display();
    return tree.ok() ? *tree : std::vector<AccessibilityNode>{};
  }
  // Waits up to 5 s for the title to become `expected`.
  static std::string title_becomes(const std::string& expected) {
    std::string now;
    for (int i = 0; i < 100 && (now = title()) != expected; ++i) std::this_thread::sleep_for(50ms);
    return now;
  }

  static inline std::unique_ptr<LoopbackServer> server_;
  static inline std::shared_ptr<ChromiumBackend> backend_;
};

TEST_F(Chromium, NavigateTitleAndLoadState) {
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
    LoopbackServer closed([](ServerConnection&, const ServerRequest&) {});
    port = closed.port();
  }
  auto failed = run(backend_->navigate("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Navigation failed: net::ERR_CONNECTION_REFUSED");
  EXPECT_EQ(backend_->get_url().value(), server_->url("/"));
}

TEST_F(Chromium, ScreenshotIsAPngOfTheEmulatedViewport) {
  open("/");
  auto png = run(backend_->screenshot());
  ASSERT_TRUE(png.ok()) << png.error().display();
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(png->data() + at);
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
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
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const auto before = std::stoul(nodes[i - 1].id.substr(3));
    const auto after = std::stoul(nodes[i].id.substr(3));
    EXPECT_LT(before, after);
    gap = gap || after > before + 1;
  }
  EXPECT_TRUE(gap);
  ASSERT_TRUE(run(backend_->click(go->id)).ok());
  EXPECT_EQ(title_becomes("clicked 160,170"), "clicked 160,170");
}

TEST_F(Chromium, TypeAndKeysReachThePage) {
  open("/");
  auto nodes = snapshot();
  const AccessibilityNode* field = find_named(nodes, "textbox", "Field");
  ASSERT_NE(field, nullptr);
  const std::string text = "h\xC3\xA9 \xF0\x9F\x98\x80!";
  ASSERT_TRUE(run(backend_->type_text(field->id, text)).ok());
  field = find_named(nodes = snapshot(), "textbox", "Field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->value, text);

  ASSERT_TRUE(run(backend_->press_key("K", {KeyModifier::Control, KeyModifier::Shift})).ok());
  EXPECT_EQ(title_becomes("key K ctrl=true shift=true"), "key K ctrl=true shift=true");
}

TEST_F(Chromium, ScrollAimsInsideTheViewportOfALargeWindow) {
  open("/");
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
  EXPECT_TRUE(run(backend_->wait_for({K::url_changed, ""}, 5000)).value());
  EXPECT_TRUE(run(backend_->wait_for({K::element_with_name, "Hanging"}, 5000)).value());
  EXPECT_FALSE(run(backend_->wait_for({K::page_loaded, ""}, 400)).value());
}

TEST(ChromiumShutdown, CloseLeavesNoProcessAndRefusesPageOperations) {
  auto backend = launch(1280, 720);
  ASSERT_TRUE(backend);
  const pid_t group = backend->process_group();
  run(backend->close());
  EXPECT_TRUE(group_gone(group));
  auto refused = run(backend->navigate("about:blank"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Browser not available: Page closed");
  EXPECT_EQ(backend->get_url().value(), "about:blank");
  run(backend->close());
}

TEST(ChromiumShutdown, DroppingTheLastReferenceKillsTheBrowser) {
  auto backend = launch(1280, 720);
  ASSERT_TRUE(backend);
  const pid_t group = backend->process_group();
  backend.reset();
  EXPECT_TRUE(group_gone(group));
}

TEST(ChromiumShutdown, ProcessExitKillsALiveBrowser) {
  process::SpawnOptions options;
  options.program = KEL_EXIT_HELPER;
  auto out = async::block_on(process::run(options, "", 60s));
  ASSERT_TRUE(out.ok() && out->ok());
  ASSERT_TRUE((*out)->status.success()) << (*out)->status.display();
  const pid_t group = std::stoi((*out)->stdout_text);
  EXPECT_TRUE(group_gone(group));
}

}  // namespace
}  // namespace kel::browser
