// BrowserBackend: the operations through which a browser session drives its
// one page, and the records they exchange.
//
// Every operation but `get_url` is asynchronous and yields its result or a
// `BrowserError`; after `close` every operation that needs the page fails
// with "Browser not available: Page closed", while `get_url` still answers
// from its cache and `close` may be called again. No lock is held while the
// browser is awaited, so operations of several callers may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser_error.h"
#include "core/async/task.h"
#include "core/result.h"
#include "formats/cookie_param.h"

namespace kel::browser {

template <class T>
using BrowserResult = Result<T, BrowserError>;

// What `wait_for` waits for; `text` is the text or name of the two
// accessibility conditions.
struct WaitCondition {
  enum class Kind { url_changed, a11y_contains_text, element_with_name, page_loaded };
  Kind kind = Kind::page_loaded;
  std::string text;
};

// Modifier keys of a key press, with their protocol bits.
enum class KeyModifier { Shift, Control, Alt, Meta };
int modifier_bits(const std::vector<KeyModifier>& modifiers);

// A node's content box in the coordinates of the page's input events.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// One node of an accessibility snapshot. `id` is "ax_" plus the node's
// position in the browser's node list (ignored nodes keep their position, so
// ids can have gaps); `children` name the records of the node's children in
// the same form.
struct AccessibilityNode {
  std::string id;
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::vector<std::string> children;
  Bounds bounds;
  bool visible = true;
  bool focused = false;
  bool disabled = false;
};

// Header names and values, or local-storage keys and values, in order.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

class BrowserBackend {
 public:
  virtual ~BrowserBackend() = default;

  // Page control.
  virtual BrowserResult<std::string> get_url() = 0;  // the cached URL, no traffic
  virtual async::Task<BrowserResult<std::string>> get_title() = 0;
  virtual async::Task<BrowserResult<void>> navigate(std::string url) = 0;
  virtual async::Task<BrowserResult<bool>> is_page_loaded() = 0;
  // True once the condition holds; false when `timeout_ms` passed first.
  virtual async::Task<BrowserResult<bool>> wait_for(const WaitCondition& condition,
                                                    std::uint64_t timeout_ms) = 0;
  virtual async::Task<void> close() = 0;

  // Capture. The snapshot also replaces the map from node ids to the
  // browser's DOM nodes that `click` and `type_text` use.
  virtual async::Task<BrowserResult<std::string>> screenshot() = 0;  // PNG bytes
  virtual async::Task<BrowserResult<std::vector<AccessibilityNode>>> get_accessibility_tree() = 0;

  // Input. `click` and `type_text` name a node of the last snapshot and act
  // on it only while the page shows the document of that snapshot.
  virtual async::Task<BrowserResult<void>> click(std::string node_id) = 0;
  virtual async::Task<BrowserResult<void>> type_text(std::string node_id, std::string text) = 0;
  virtual async::Task<BrowserResult<void>> press_key(std::string key,
                                                     std::vector<KeyModifier> modifiers) = 0;
  virtual async::Task<BrowserResult<void>> scroll(std::int32_t delta_y) = 0;
  virtual async::Task<BrowserResult<void>> click_at(double x, double y) = 0;
  virtual async::Task<BrowserResult<void>> type_chars(std::string text) = 0;

  // Page state (cookies, extra request headers, local storage). Values never
  // appear in an error text.
  virtual async::Task<BrowserResult<void>> set_cookies(
      std::vector<formats::CookieParam> cookies) = 0;
  virtual async::Task<BrowserResult<void>> set_extra_headers(TextPairs headers) = 0;
  virtual async::Task<BrowserResult<void>> set_local_storage(std::string origin,
                                                             TextPairs items) = 0;

  // False once the browser's process is gone, so that the session launches
  // a new one.
  virtual bool browser_alive() const { return true; }

  // The window size of the launch.
  virtual std::uint32_t viewport_width() const = 0;
  virtual std::uint32_t viewport_height() const = 0;
};

}  // namespace kel::browser
