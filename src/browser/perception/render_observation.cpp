/*
 * Turns a perception into text in one pass per section: signal warnings, then names, then
 * actionable elements. Both lists walk the same ranked elements, but the first takes names from
 * every kind, disabled elements included, while the second goes through `interactive_elements`.
 * Rank order therefore decides which duplicate name and which element lines survive.
 */
#include "browser/perception/render_observation.h"

#include <string_view>
#include <unordered_set>

#include "core/unicode.h"

namespace kel::browser {

namespace {

constexpr std::size_t kMaxElementLines = 50;

// The largest character boundary of `text` at or below `limit`.
std::size_t boundary_at_or_below(std::string_view text, std::size_t limit) {
  // Walks from the front one character at a time, since a byte offset alone may fall inside a
  // sequence. With limit 77, a three-byte character starting at 76 would end at 79, so the cut is
  // 76.
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t next = at + core::decode_utf8_at(text, at).length;
    if (next > limit) break;
    at = next;
  }
  return at;
}

// `text` whole up to `longest` bytes, else its first bytes up to `cut` and "...".
std::string shortened(std::string_view text, std::size_t longest, std::size_t cut) {
  if (text.size() <= longest) return std::string(text);
  return std::string(text.substr(0, boundary_at_or_below(text, cut))) + "...";
}

void append_visible_text(std::string& out, const std::vector<PageElement>& elements) {
  std::unordered_set<std::string_view> seen;
  for (const PageElement& element : elements) {
    if (!element.name) continue;
    const std::string_view text = core::trim_white_space(*element.name);
    // The length counts bytes after trimming, so a lone ASCII character is dropped. A repeated
    // name keeps only its first line, even when the later element has another kind.
    if (text.size() < 2 || !seen.insert(text).second) continue;
    out += "  (" + element_kind_name(element.kind) + ") " + shortened(text, 80, 77) + "\n";
  }
}

std::string element_line(const PageElement& element) {
  std::string line = "[" + element.id + "] " + element_kind_name(element.kind);
  if (element.name) line += " \"" + shortened(*element.name, 40, 37) + "\"";
  std::string states;
  auto add_state = [&](bool on, const char* word) {
    if (!on) return;
    if (!states.empty()) states += ' ';
    states += word;
  };
  add_state(element.focused, "focused");
  // An absent state and a false one both print nothing.
  add_state(element.checked.value_or(false), "checked");
  add_state(element.expanded.value_or(false), "expanded");
  if (!states.empty()) line += " " + states;
  return line + "\n";
}

}  // namespace

// The pointers refer into `elements`, so they last only while that vector lives and is not
// changed.
std::vector<const PageElement*> interactive_elements(const std::vector<PageElement>& elements) {
  std::vector<const PageElement*> listed;
  for (const PageElement& element : elements)
    if (is_interactive_kind(element.kind) && element.enabled && element.bounds.width > 0.0 &&
        element.bounds.height > 0.0)
      listed.push_back(&element);
  return listed;
}

std::string render_observation(const PagePerception& perception) {
  std::string out;
  if (perception.signals.modal) out += "\u26A0 Modal dialog present\n";
  if (perception.signals.cookie_banner) out += "\u26A0 Cookie banner present\n";
  if (perception.signals.loading) out += "\u23F3 Page loading...\n";
  out += "\n## Visible Text\n";
  append_visible_text(out, perception.elements);
  out += "\n## Interactive Elements\n";
  const std::vector<const PageElement*> listed = interactive_elements(perception.elements);
  for (std::size_t i = 0; i < listed.size() && i < kMaxElementLines; ++i)
    out += element_line(*listed[i]);
  // With 53 listed elements, 50 lines are written and the count says 3.
  if (listed.size() > kMaxElementLines)
    out += "\n  ... and " + std::to_string(listed.size() - kMaxElementLines) +
           " more interactive elements\n";
  return out;
}

}  // namespace kel::browser
