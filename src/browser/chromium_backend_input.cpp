// Input of ChromiumBackend: clicks, typing, key presses and wheel scrolls,
// synthesised as protocol input events, each awaited before the next.
// A click or a typing names a node of the last capture and first makes sure
// the main frame still shows the document of that capture
// (chromium_backend.h).
//
// Keys go out with what the browser needs to act on them as on a person's
// key (browser/devtools/key_events.h). Typing into an element first puts
// the caret at the end of its text, where a person clicking into the field
// would start typing, so that typed text extends a prefilled value; a line
// break in the text is the Enter key (a new line in a text area or an
// editable element, a form's submission in a single-line field).
#include <algorithm>
#include <mutex>
#include <string_view>

#include "browser/chromium_backend.h"
#include "browser/devtools/key_events.h"

namespace kel::browser {

using nlohmann::json;

namespace {

// The length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// The length of the character at `at`, a line break ("\r\n", "\r" or "\n")
// counting as one.
std::size_t character_length(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) == "\r\n") return 2;
  return std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
}

bool is_line_break(std::string_view character) {
  return character[0] == '\r' || character[0] == '\n';
}

// Moves the caret behind the last character of a text field or an editable
// element; other elements keep their selection. Number and e-mail fields
// have no selection API: the document's selection reaches into them too.
constexpr const char* kCaretToEnd = R"(function () {
  const textTypes = ['text', 'search', 'url', 'tel', 'email', 'password', 'number'];
  const editable = this.isContentEditable || this.localName === 'textarea' ||
      (this.localName === 'input' && textTypes.includes(this.type));
  if (editable) this.ownerDocument.getSelection().modify('move', 'forward', 'documentboundary');
})";

// Sends a key's keyDown and keyUp; after a failed keyDown the keyUp is not sent.
async::Task<BrowserResult<void>> send_key_press(devtools::Page& page,
                                                const devtools::KeyStroke& stroke, int modifiers) {
  for (bool down : {true, false}) {
    auto sent =
        co_await page.send("Input.dispatchKeyEvent", devtools::key_event(stroke, modifiers, down));
    if (!sent) co_return Err(BrowserError::input_injection_failed(sent.error()));
  }
  co_return BrowserResult<void>{};
}

BrowserError not_captured(const std::string& node_id) {
  return BrowserError::element_not_found("No cached BackendNodeId for '" + node_id +
                                         "'. Call get_accessibility_tree() first.");
}

}  // namespace

BrowserResult<ChromiumBackend::CapturedNode> ChromiumBackend::backend_node_for(
    const std::string& node_id) {
  std::shared_lock lock(cache_lock_);
  auto it = ax_node_cache_.find(node_id);
  if (it == ax_node_cache_.end()) return Err(not_captured(node_id));
  return CapturedNode{it->second, captured_document_};
}

async::Task<BrowserResult<void>> ChromiumBackend::require_captured_document(
    const std::string& node_id, const CapturedNode& node) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  auto shown = co_await (*page)->current_document();
  if (!shown)
    co_return Err(BrowserError::element_not_found("Page.getFrameTree failed: " + shown.error()));
  if (*shown != node.document) co_return Err(not_captured(node_id));
  co_return BrowserResult<void>{};
}

async::Task<BrowserResult<std::pair<double, double>>> ChromiumBackend::element_center(
    std::int64_t node) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  json params = {{"backendNodeId", node}};
  auto box = co_await (*page)->send("DOM.getBoxModel", std::move(params));
  if (!box)
    co_return Err(BrowserError::element_not_found("DOM.getBoxModel failed: " + box.error()));
  const json model = box->value("model", json::object());
  const json quad = model.value("content", json::array());
  if (!quad.is_array() || quad.size() < 8)
    co_return Err(BrowserError::platform_internal("Content quad has fewer than 8 values"));
  double x = 0;
  double y = 0;
  for (int i = 0; i < 8; i += 2) {
    x += quad[i].is_number() ? quad[i].get<double>() : 0.0;
    y += quad[i + 1].is_number() ? quad[i + 1].get<double>() : 0.0;
  }
  co_return std::pair{x * 0.25, y * 0.25};
}

async::Task<BrowserResult<void>> ChromiumBackend::click_at(double x, double y) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    json event = {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
    auto sent = co_await (*page)->send("Input.dispatchMouseEvent", std::move(event));
    if (!sent) co_return Err(BrowserError::input_injection_failed(sent.error()));
  }
  co_return BrowserResult<void>{};
}

async::Task<BrowserResult<void>> ChromiumBackend::click(std::string node_id) {
  auto node = backend_node_for(node_id);
  if (!node) co_return Err(node.error());
  if (auto same = co_await require_captured_document(node_id, *node); !same)
    co_return Err(same.error());
  auto center = co_await element_center(node->dom_node);
  if (!center) co_return Err(center.error());
  co_return co_await click_at(center->first, center->second);
}

async::Task<BrowserResult<void>> ChromiumBackend::focus_node(std::int64_t node) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  json params = {{"backendNodeId", node}};
  auto focused = co_await (*page)->send("DOM.focus", std::move(params));
  if (!focused)
    co_return Err(BrowserError::input_injection_failed("DOM.focus failed: " + focused.error()));
  co_return BrowserResult<void>{};
}

async::Task<BrowserResult<void>> ChromiumBackend::place_caret_at_end(std::int64_t node) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  auto placed = co_await (*page)->call_on_node(node, kCaretToEnd);
  if (!placed)
    co_return Err(
        BrowserError::input_injection_failed("Placing the caret failed: " + placed.error()));
  co_return BrowserResult<void>{};
}

async::Task<BrowserResult<void>> ChromiumBackend::type_chars(std::string text) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  const devtools::KeyStroke enter = devtools::key_stroke("Enter", 0);
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view character =
        std::string_view(text).substr(at, character_length(text, at));
    at += character.size();
    if (is_line_break(character)) {
      if (auto pressed = co_await send_key_press(**page, enter, 0); !pressed)
        co_return Err(pressed.error());
      continue;
    }
    json event = {{"type", "char"}, {"text", std::string(character)}};
    auto sent = co_await (*page)->send("Input.dispatchKeyEvent", std::move(event));
    if (!sent) co_return Err(BrowserError::input_injection_failed(sent.error()));
  }
  co_return BrowserResult<void>{};
}

async::Task<BrowserResult<void>> ChromiumBackend::type_text(std::string node_id, std::string text) {
  auto node = backend_node_for(node_id);
  if (!node) co_return Err(node.error());
  if (auto same = co_await require_captured_document(node_id, *node); !same)
    co_return Err(same.error());
  if (auto focused = co_await focus_node(node->dom_node); !focused) co_return Err(focused.error());
  if (auto placed = co_await place_caret_at_end(node->dom_node); !placed)
    co_return Err(placed.error());
  co_return co_await type_chars(std::move(text));
}

async::Task<BrowserResult<void>> ChromiumBackend::press_key(std::string key,
                                                            std::vector<KeyModifier> modifiers) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  const int bits = modifier_bits(modifiers);
  co_return co_await send_key_press(**page, devtools::key_stroke(key, bits), bits);
}

// The centre of the launch window when it lies inside the page's layout
// viewport (a wheel outside it scrolls nothing), else that viewport's centre.
async::Task<std::pair<double, double>> ChromiumBackend::scroll_point(devtools::Page& page) {
  const double x = viewport_width_ * 0.5;
  const double y = viewport_height_ * 0.5;
  auto metrics = co_await page.send("Page.getLayoutMetrics");
  if (!metrics) co_return std::pair{x, y};
  const json layout = metrics->value("cssLayoutViewport", json::object());
  const double width = layout.value("clientWidth", 0.0);
  const double height = layout.value("clientHeight", 0.0);
  if (width <= 0 || height <= 0 || (x < width && y < height)) co_return std::pair{x, y};
  co_return std::pair{width * 0.5, height * 0.5};
}

async::Task<BrowserResult<void>> ChromiumBackend::scroll(std::int32_t delta_y) {
  auto page = co_await current_page();
  if (!page) co_return Err(page.error());
  auto [x, y] = co_await scroll_point(**page);
  json event = {{"type", "mouseWheel"},
                {"x", x},
                {"y", y},
                {"deltaX", 0.0},
                {"deltaY", static_cast<double>(delta_y)}};
  auto sent = co_await (*page)->send("Input.dispatchMouseEvent", std::move(event));
  if (!sent) co_return Err(BrowserError::input_injection_failed(sent.error()));
  co_return BrowserResult<void>{};
}

}  // namespace kel::browser
