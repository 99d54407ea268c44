/*
 * Launches the browser and keeps one page usable through navigation, waiting and closing.
 * Operations get the page from `current_page`, which hands out the held page under a read lock or,
 * when it is lost, has `replace_lost_page` swap in a fresh one under the write lock. `navigate`
 * loads a document and updates the cached URL, and `wait_for` polls `condition_met` until its
 * deadline. `close` empties the page and browser pointers, after which `current_page` answers
 * "Page closed". Where both locks are held, `page_lock_` is taken before `browser_lock_`, and new
 * code must keep that order.
 */
#include "browser/chromium_backend.h"

#include <unistd.h>

#include <mutex>

#include "browser/ax_snapshot.h"
#include "browser/devtools/key_events.h"
#include "core/json/value.h"
#include "core/trace.h"

namespace kel::browser {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The pause between two checks of `wait_for`.
constexpr auto kWaitPeriod = 100ms;
// How long the page we leave may take to answer before its script is
// stopped (see devtools/page.h).
constexpr auto kLeavingProbeLimit = 500ms;

// A text of the evaluation's value, or the reader's error for anything else.
Result<std::string> string_of(const json& evaluated) {
  // find also gives end() when the JSON is not an object, so such a reply takes the "No value
  // found" path.
  auto value = evaluated.find("value");
  if (value == evaluated.end()) return Err(std::string("No value found"));
  if (!value->is_string())
    return Err(kel::json::invalid_type(kel::json::unexpected_of(*value), "a string").message);
  return value->get<std::string>();
}

// Whether an evaluation of document.readyState says "complete".
BrowserResult<bool> ready_state_complete(const Result<json>& evaluated) {
  if (!evaluated) return Err(BrowserError::platform_internal(evaluated.error()));
  auto state = string_of(*evaluated);
  // A value that is not a string counts as not loaded yet, so a wait goes on polling; only a
  // failed evaluation is an error.
  return state.ok() && *state == "complete";
}

// Stands for a null `page_` or `browser_`, the state `close` leaves behind.
BrowserError page_closed() {
  return BrowserError::browser_not_available("Page closed");
}

}  // namespace

// Bits are joined with OR, so a modifier listed twice counts once, and an empty list gives 0.
int modifier_bits(const std::vector<KeyModifier>& modifiers) {
  int bits = 0;
  for (KeyModifier modifier : modifiers) {
    switch (modifier) {
      case KeyModifier::Shift:
        bits |= devtools::kShiftBit;
        break;
      case KeyModifier::Control:
        bits |= devtools::kControlBit;
        break;
      case KeyModifier::Alt:
        bits |= devtools::kAltBit;
        break;
      case KeyModifier::Meta:
        bits |= devtools::kMetaBit;
        break;
    }
  }
  return bits;
}

// Members are initialised in the order the class declares them, so `browser_` is already set when
// `connection_` and `process_group_` read it; moving it below them in the header would break this.
// The browser must not be null.
ChromiumBackend::ChromiumBackend(std::shared_ptr<devtools::Page> page,
                                 std::shared_ptr<devtools::Browser> browser, std::uint32_t width,
                                 std::uint32_t height)
    : page_(std::move(page)),
      browser_(std::move(browser)),
      connection_(browser_->connection()),
      viewport_width_(width),
      viewport_height_(height),
      process_group_(browser_->process_group()),
      launcher_(::getpid()) {}

// Needs no lock: `launcher_` and `connection_` are not changed by `close`, so this can be asked
// after `browser_` is gone.
bool ChromiumBackend::browser_alive() const {
  return launcher_ == ::getpid() && !connection_->is_shut();
}

// Takes the stream by value so that it lives in the task's frame after the launch function has
// returned.
async::Task<void> devtools_handler_task(devtools::EventStream stream) {
  for (;;) {
    const bool more = co_await stream.next();
    if (!more) co_return;
  }
}

async::Task<BrowserResult<std::shared_ptr<ChromiumBackend>>> launch_chromium_backend(
    std::uint32_t width, std::uint32_t height, bool headless, ClientTimeouts timeouts) {
  auto config = devtools::build_launch_config(width, height, headless);
  if (!config)
    co_return Err(BrowserError::browser_not_available("Config error: " + config.error()));
  config->launch_timeout = timeouts.launch;
  config->reply_timeout = timeouts.reply;
  auto launched = devtools::Browser::launch(*config);
  if (!launched)
    co_return Err(
        BrowserError::browser_not_available("Failed to launch Chrome: " + launched.error()));
  auto browser = std::move(launched->first);
  (void)async::spawn(devtools_handler_task(std::move(launched->second)));
  // The handler task has to be running by now, as it carries the replies awaited from here on. A
  // browser process also exists, so the failures below close it before they report.
  if (auto ready = co_await browser->wait_ready(); !ready) {
    co_await browser->close();
    co_return Err(BrowserError::browser_not_available("Failed to launch Chrome: " + ready.error()));
  }
  auto page = co_await browser->new_page("about:blank");
  if (!page) {
    co_await browser->close();
    co_return Err(BrowserError::browser_not_available("Failed to create page: " + page.error()));
  }
  co_return std::make_shared<ChromiumBackend>(std::move(*page), std::move(browser), width, height);
}

async::Task<BrowserResult<std::shared_ptr<devtools::Page>>> ChromiumBackend::current_page() {
  {
    auto guard = co_await page_lock_.read();
    if (!page_) co_return Err(page_closed());
    if (!page_->lost_reason()) co_return page_;
  }
  // The read lock was released with the block above; asking for the write lock while holding it
  // would wait on itself.
  co_return co_await replace_lost_page();
}

async::Task<BrowserResult<std::shared_ptr<devtools::Page>>> ChromiumBackend::replace_lost_page() {
  auto guard = co_await page_lock_.write();
  if (!page_) co_return Err(page_closed());
  // Another task may have replaced the page between the two locks; without this second look, its
  // fresh page would be replaced again.
  if (!page_->lost_reason()) co_return page_;
  if (auto gone = connection_->shut_reason())
    co_return Err(BrowserError::browser_not_available(*gone));
  std::shared_ptr<devtools::Browser> browser;
  {
    auto browser_guard = co_await browser_lock_.read();
    // Only the pointer is copied under the browser lock. The page lock stays held for writing to
    // the end, so other operations wait for the new page.
    browser = browser_;
  }
  if (!browser) co_return Err(page_closed());
  co_await browser->close_page(*page_);
  // A renderer that died as it was handed to the fresh page leaves that
  // page answering nothing; the next page gets a live one.
  auto fresh = co_await browser->new_page("about:blank");
  if (!fresh && !connection_->is_shut()) fresh = co_await browser->new_page("about:blank");
  // On failure `page_` remains the lost page, so the next operation tries the replacement again.
  if (!fresh)
    co_return Err(
        BrowserError::browser_not_available("cannot replace the lost page: " + fresh.error()));
  // Logged before the assignment below, while `page_` can still tell why it was lost.
  core::trace_event(core::TraceLevel::info, "kel_browser::chromium", "replaced a lost page",
                    {{"reason", page_->lost_reason().value_or("")}});
  page_ = std::move(*fresh);
  {
    std::unique_lock lock(url_lock_);
    current_url_ = "about:blank";
  }
  {
    std::unique_lock lock(cache_lock_);
    ax_node_cache_.clear();
  }
  co_return page_;
}

// Answers from the cache without asking the page, so a move the page made itself shows only after
// a refresh.
BrowserResult<std::string> ChromiumBackend::get_url() {
  std::shared_lock lock(url_lock_);
  return current_url_;
}

// Best effort: if the page or its URL cannot be had, the cached value stays as it was.
async::Task<void> ChromiumBackend::refresh_url_cache() {
  auto page = co_await current_page();
  if (!page) co_return;
  auto url = (*page)->url();
  if (!url) co_return;
  std::unique_lock lock(url_lock_);
  current_url_ = std::move(*url);
}

async::Task<BrowserResult<void>> ChromiumBackend::load_document(devtools::Page& page,
                                                                std::string url) {
  json params = {{"url", std::move(url)}};
  auto reply = co_await page.send("Page.navigate", std::move(params));
  if (!reply) co_return Err(BrowserError::navigation_failed(reply.error()));
  // Page.navigate can reply normally although the load failed, as for a host name that does not
  // resolve; the failure is then in this field.
  auto error_text = reply->find("errorText");
  if (error_text != reply->end() && error_text->is_string())
    co_return Err(BrowserError::navigation_failed(error_text->get<std::string>()));
  // A navigation within the document has no loader and nothing to wait for.
  auto loader = reply->find("loaderId");
  if (loader != reply->end() && loader->is_string()) {
    // Passing the loader's id ties the wait to the document of this navigation.
    auto loaded = co_await page.wait_for_load(loader->get<std::string>());
    if (!loaded) co_return Err(BrowserError::navigation_failed(loaded.error()));
  }
  co_return BrowserResult<void>{};
}

async::Task<BrowserResult<void>> ChromiumBackend::navigate(std::string url) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  co_await (*page)->stop_script_unless_answering(kLeavingProbeLimit);
  // The URL is copied here, since the retry and the cache below may still need it.
  auto loaded = co_await load_document(**page, url);
  // A dialog the page opened as it was left held the navigation; a fresh
  // page makes it again.
  if (!loaded && (*page)->lost_to_unanswerable_dialog()) {
    // The page is marked lost by now, so `current_page` returns its replacement. The retry is made
    // once; a second failure is returned.
    page = co_await current_page();
    if (!page) co_return Err(page.error());
    loaded = co_await load_document(**page, url);
  }
  if (!loaded) co_return loaded;
  {
    std::unique_lock lock(url_lock_);
    // The requested URL goes in first, so it remains if the refresh fails; otherwise the refresh
    // puts in the page's own URL, such as the target of a redirect.
    current_url_ = url;
  }
  co_await refresh_url_cache();
  co_return BrowserResult<void>{};
}

async::Task<BrowserResult<std::string>> ChromiumBackend::get_title() {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  auto evaluated = co_await (*page)->evaluate("document.title");
  if (!evaluated) co_return Err(BrowserError::platform_internal(evaluated.error()));
  auto title = string_of(*evaluated);
  if (!title) co_return Err(BrowserError::platform_internal(title.error()));
  co_return std::move(*title);
}

async::Task<BrowserResult<bool>> ChromiumBackend::is_page_loaded() {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  co_return ready_state_complete(co_await (*page)->evaluate("document.readyState"));
}

// Makes a single check. The limit bounds the commands sent to the page; the URL check does not use
// it, as it awaits no command.
async::Task<BrowserResult<bool>> ChromiumBackend::condition_met(const WaitCondition& condition,
                                                                const std::string& start_url,
                                                                std::chrono::milliseconds limit) {
  switch (condition.kind) {
    case WaitCondition::Kind::page_loaded: {
      auto page = co_await current_page();
      if (!page) co_return Err(page.error());
      co_return ready_state_complete(
          co_await (*page)->evaluate_within(limit, "document.readyState"));
    }
    case WaitCondition::Kind::url_changed: {
      auto page = co_await current_page();
      if (!page) co_return Err(page.error());
      // An unknown URL is taken as the start URL and so counts as unchanged.
      co_return (*page)->url().value_or(start_url) != start_url;
    }
    case WaitCondition::Kind::a11y_contains_text:
    case WaitCondition::Kind::element_with_name: {
      auto page = co_await current_page();
      if (!page) co_return Err(page.error());
      // Fetches the tree directly and leaves `ax_node_cache_` alone, so waiting does not
      // invalidate the node ids of the last capture.
      auto tree = co_await (*page)->send_within(limit, "Accessibility.getFullAXTree");
      if (!tree) co_return Err(BrowserError::accessibility_tree_failed(tree.error()));
      const bool by_name = condition.kind == WaitCondition::Kind::element_with_name;
      for (const SnapshotEntry& entry : read_snapshot(tree->value("nodes", json::array()))) {
        const auto& name = entry.node.name;
        const auto& value = entry.node.value;
        // By name, the whole name must match; by text, a part of the name or value is enough.
        // "Save" matches a node named "Save all" only by text. Case counts in both, and an absent
        // name or value does not match.
        if (by_name ? name == condition.text
                    : (name && name->find(condition.text) != std::string::npos) ||
                          (value && value->find(condition.text) != std::string::npos))
          co_return true;
      }
      co_return false;
    }
  }
  co_return false;
}

async::Task<BrowserResult<bool>> ChromiumBackend::wait_for(const WaitCondition& condition,
                                                           std::uint64_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string start_url;
  // The URL to compare with is read once, before the first check, so a change made before this
  // call goes unnoticed. With no time to wait, the page is not touched.
  if (condition.kind == WaitCondition::Kind::url_changed &&
      std::chrono::steady_clock::now() < deadline) {
    auto page = co_await current_page();
    if (!page) co_return Err(page.error());
    start_url = (*page)->url().value_or("");
  }
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Tested before the check, so a timeout of 0 gives false without looking at the page.
    if (now >= deadline) co_return false;
    // A check that would outlast the wait is abandoned at its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto met = co_await condition_met(condition, start_url, left);
    if (!met) {
      // A check cut off by the limit comes back as an error; past the deadline that means a
      // timeout, while an earlier error ends the wait at once.
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      co_return Err(met.error());
    }
    if (*met) co_return true;
    // The pause is not shortened to the time left: with a timeout of 250 ms and instant checks,
    // they run near 0, 100 and 200 ms, and false is returned near 300 ms.
    co_await async::sleep(kWaitPeriod);
  }
}

async::Task<void> ChromiumBackend::close() {
  if (launcher_ != ::getpid()) co_return;  // the parent's browser (see browser_alive)
  std::shared_ptr<devtools::Page> page;
  {
    auto guard = co_await page_lock_.write();
    // Emptying `page_` under the write lock makes later operations fail with "Page closed" and
    // keeps a second `close` from sending Page.close again.
    page = std::move(page_);
  }
  // The result is dropped because the whole browser is closed next.
  if (page) (void)co_await page->send("Page.close");
  // Held until the browser has closed, so a concurrent second `close` waits here, then finds
  // `browser_` empty and returns.
  auto guard = co_await browser_lock_.write();
  if (auto browser = std::move(browser_)) co_await browser->close();
}

}  // namespace kel::browser
