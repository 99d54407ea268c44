// ChromiumBackend: the browser backend on a Chromium-family browser driven
// over our DevTools client (browser/devtools/).
//
// `launch_chromium_backend` starts the browser headless (or with a window)
// at the given window size, starts `devtools_handler_task` on the runtime's
// workers to carry the protocol traffic, and opens one page on
// "about:blank" with the client's 800x600 viewport. Launch errors are
// "Browser not available: " with "Config error: ...", "Failed to launch
// Chrome: ..." or "Failed to create page: ...".
//
// A page that is lost (its renderer crashed, it stopped answering, it opened
// dialogs in a loop; see devtools/page.h) fails the operation in progress
// with the reason; the next operation closes it and opens a fresh page on
// "about:blank" in its place (the cached URL and node ids start afresh).
// `navigate` first stops a script that keeps the page it leaves from
// answering, which would otherwise hold up the navigation too.
// `wait_for` bounds each of its checks by its own deadline.
//
// A node id of a capture acts only on the document it was captured on. The
// capture marks the main frame's document (devtools::DocumentMark) before it
// reads the tree; `click` and `type_text` ask the page for the mark again
// before their first command on the node, and once the main frame has
// committed another document (a navigate, a click or key that navigated, a
// history move, the page's own change of `location`) they fail as for an
// id never captured, with "Call get_accessibility_tree() first.", and send
// nothing to the node. The mark is asked of the page rather than taken from
// events alone because the commit event of a navigation the page started
// itself may still be on its way when the next operation begins, while a
// reply follows every event sent before it; DOM.documentUpdated is no help
// either, as it comes only for a document whose DOM tree was requested. The
// loader tells documents apart even when their backend node ids coincide
// (a new renderer numbers its nodes afresh); the commit count makes a
// document restored from the back-forward cache, which keeps its loader,
// count as a move too. A move within the document keeps the ids usable.
//
// The backend is shared by reference; when the last reference goes without
// `close`, the browser's process group is killed and its profile removed.
// In a child made by fork(), an inherited backend is its parent's browser:
// there it is not alive, and `close` sends nothing and only lets it go.
// Thread safety: all operations may run from several tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "browser/browser_backend.h"
#include "browser/devtools/browser_process.h"
#include "core/async/rwlock.h"

namespace kel::browser {

// Limits of the DevTools client; tests shorten them.
struct ClientTimeouts {
  std::chrono::milliseconds launch{20000};
  std::chrono::milliseconds reply{30000};
};

class ChromiumBackend final : public BrowserBackend {
 public:
  ChromiumBackend(std::shared_ptr<devtools::Page> page, std::shared_ptr<devtools::Browser> browser,
                  std::uint32_t width, std::uint32_t height);
  ~ChromiumBackend() override = default;

  // ---- Pages, navigation and the browser (chromium_backend.cpp) ----
  BrowserResult<std::string> get_url() override;
  async::Task<BrowserResult<std::string>> get_title() override;
  async::Task<BrowserResult<void>> navigate(std::string url) override;
  async::Task<BrowserResult<bool>> is_page_loaded() override;
  async::Task<BrowserResult<bool>> wait_for(const WaitCondition& condition,
                                            std::uint64_t timeout_ms) override;
  async::Task<void> close() override;
  bool browser_alive() const override;
  std::uint32_t viewport_width() const override { return viewport_width_; }
  std::uint32_t viewport_height() const override { return viewport_height_; }
  // The browser's process group (for tests and tools that check cleanup).
  pid_t process_group() const { return process_group_; }

  // ---- Capture (chromium_backend_capture.cpp) ----
  async::Task<BrowserResult<std::string>> screenshot() override;
  async::Task<BrowserResult<std::vector<AccessibilityNode>>> get_accessibility_tree() override;

  // ---- Input (chromium_backend_input.cpp) ----
  async::Task<BrowserResult<void>> click(std::string node_id) override;
  async::Task<BrowserResult<void>> type_text(std::string node_id, std::string text) override;
  async::Task<BrowserResult<void>> press_key(std::string key,
                                             std::vector<KeyModifier> modifiers) override;
  async::Task<BrowserResult<void>> scroll(std::int32_t delta_y) override;
  async::Task<BrowserResult<void>> click_at(double x, double y) override;
  async::Task<BrowserResult<void>> type_chars(std::string text) override;

  // ---- Cookies, extra headers and local storage (chromium_backend_state.cpp) ----
  async::Task<BrowserResult<void>> set_cookies(std::vector<formats::CookieParam> cookies) override;
  async::Task<BrowserResult<void>> set_extra_headers(TextPairs headers) override;
  async::Task<BrowserResult<void>> set_local_storage(std::string origin, TextPairs items) override;

 private:
  // ---- Pages and navigation (chromium_backend.cpp) ----
  async::Task<BrowserResult<std::shared_ptr<devtools::Page>>> current_page();
  // Puts a fresh page in the place of a lost one.
  async::Task<BrowserResult<std::shared_ptr<devtools::Page>>> replace_lost_page();
  async::Task<void> refresh_url_cache();
  // Page.navigate and the wait for its load, without touching the URL cache.
  static async::Task<BrowserResult<void>> load_document(devtools::Page& page, std::string url);
  async::Task<BrowserResult<bool>> condition_met(const WaitCondition& condition,
                                                 const std::string& start_url,
                                                 std::chrono::milliseconds limit);

  // ---- Input (chromium_backend_input.cpp) ----
  // A node of the last capture: its DOM node and the document it is of.
  struct CapturedNode {
    std::int64_t dom_node = 0;
    devtools::DocumentMark document;
  };
  BrowserResult<CapturedNode> backend_node_for(const std::string& node_id);
  // Fails as `backend_node_for` does for an uncached id when the main frame
  // has left the document that `node` was captured on.
  async::Task<BrowserResult<void>> require_captured_document(const std::string& node_id,
                                                             const CapturedNode& node);
  async::Task<BrowserResult<std::pair<double, double>>> element_center(std::int64_t node);
  async::Task<BrowserResult<void>> focus_node(std::int64_t node);
  async::Task<BrowserResult<void>> place_caret_at_end(std::int64_t node);
  async::Task<std::pair<double, double>> scroll_point(devtools::Page& page);

  // ---- Cookies, extra headers and local storage (chromium_backend_state.cpp) ----
  // Writes items into the storage of an http(s) origin from the pre-page
  // state without contacting the site.
  async::Task<BrowserResult<void>> prime_local_storage(std::shared_ptr<devtools::Page> page,
                                                       std::string origin, const TextPairs& items);

  async::RwLock page_lock_;
  std::shared_ptr<devtools::Page> page_;  // guarded by page_lock_
  async::RwLock browser_lock_;
  std::shared_ptr<devtools::Browser> browser_;  // guarded by browser_lock_
  std::shared_ptr<devtools::Connection> connection_;
  std::shared_mutex url_lock_;
  std::string current_url_ = "about:blank";  // guarded by url_lock_
  std::shared_mutex cache_lock_;
  std::unordered_map<std::string, std::int64_t> ax_node_cache_;  // guarded by cache_lock_
  devtools::DocumentMark captured_document_;  // of ax_node_cache_, guarded by cache_lock_
  std::uint32_t viewport_width_;
  std::uint32_t viewport_height_;
  pid_t process_group_;
  pid_t launcher_;  // the process that launched the browser
};

async::Task<BrowserResult<std::shared_ptr<ChromiumBackend>>> launch_chromium_backend(
    std::uint32_t width, std::uint32_t height, bool headless, ClientTimeouts timeouts = {});

// Drives the client's reply stream until the connection ends.
async::Task<void> devtools_handler_task(devtools::EventStream stream);

}  // namespace kel::browser
