/*
 * Turns a page's accessibility nodes into one perception: ranked elements, text blocks, page-wide
 * signals and a fingerprint. Three separate passes read the same node list, so one node can feed
 * all of them; a named heading may be both an element and a text block. The results are then
 * assembled, and the fingerprint is taken last because it hashes all three. The functions share no
 * state and pass everything through arguments and return values.
 */
#include "browser/perception/pipeline.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/ids.h"
#include "core/text_match.h"
#include "core/unicode.h"

namespace kel::browser {

namespace {

// Expects a lower-cased role. These are the roles that map to the `container` kind; such nodes
// become elements only when they have a name.
bool is_layout_role(const std::string& lowered) {
  return lowered == "div" || lowered == "group" || lowered == "generic" || lowered == "section" ||
         lowered == "webarea";
}

// Expects a lower-cased name. The order of the tests decides when several match: "sign in to
// checkout" is "login".
std::optional<std::string> page_type_of(const std::string& name) {
  if (core::contains_any(name, {"sign in", "log in", "password"})) return "login";
  if (core::contains_any(name, {"checkout", "payment", "place order"})) return "checkout";
  if (core::contains_any(name, {"search results", "results for"})) return "search_results";
  return std::nullopt;
}

// -1, 0 or 1; a side that is not a number compares equal.
int compare_coordinate(double a, double b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// Orders by rank group, then top to bottom, then left to right: a button at y 500 comes before an
// image at y 10. Full ties return false both ways, which leaves their order to the stable sort.
bool ranks_before(const PageElement& a, const PageElement& b) {
  const int group_a = element_rank_group(a.kind);
  const int group_b = element_rank_group(b.kind);
  if (group_a != group_b) return group_a < group_b;
  if (int by_y = compare_coordinate(a.bounds.y, b.bounds.y); by_y != 0) return by_y < 0;
  return compare_coordinate(a.bounds.x, b.bounds.x) < 0;
}

const char* flag_text(bool flag) {
  return flag ? "true" : "false";
}

// Keeps an unset flag distinct from false, so a checkbox state that becomes known changes the
// fingerprint.
const char* optional_flag_text(const std::optional<bool>& flag) {
  return flag ? flag_text(*flag) : "none";
}

// This text goes into the fingerprint, so changing a label, the order or the set of flags changes
// the fingerprint of every page that has elements.
std::string element_state_text(const PageElement& element) {
  return std::string("en:") + flag_text(element.enabled) + ",fo:" + flag_text(element.focused) +
         ",se:" + flag_text(element.selected) + ",ch:" + optional_flag_text(element.checked) +
         ",ex:" + optional_flag_text(element.expanded) + ",ro:" + flag_text(element.readonly) +
         ",rq:" + flag_text(element.required);
}

std::string signals_text(const PageSignals& signals) {
  char score[64];
  // Two decimals keep tiny score differences out of the fingerprint: 0.871 and 0.874 both give
  // "0.87".
  std::snprintf(score, sizeof score, "%.2f", static_cast<double>(signals.score));
  return std::string("mo:") + flag_text(signals.modal) + ",co:" + flag_text(signals.cookie_banner) +
         ",er:" + flag_text(signals.error) + ",lo:" + flag_text(signals.loading) + ",sc:" + score +
         ",ty:" + signals.page_type.value_or("none");
}

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half of the byte first, so 0xA7 becomes "a7"; the 32 bytes of a SHA-256 digest give 64
    // characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string PerceptionError::display() const {
  return (kind == Kind::conversion ? "Conversion failed: " : "Signal detection failed: ") + message;
}

bool is_candidate_node(const PerceptionPipeline& pipeline, const AccessibilityNode& node) {
  // Either side below the minimum rules the node out; a side exactly equal to it passes.
  if (pipeline.min_element_size > node.bounds.width ||
      pipeline.min_element_size > node.bounds.height)
    return false;
  if (is_layout_role(core::to_lower_case(node.role))) return node.name.has_value();
  return true;
}

PageElement score_element(const AccessibilityNode& node) {
  PageElement element;
  element.kind = element_kind_from_role(node.role);
  // A named, visible, enabled button of 40 by 20 at (100, 50) scores 0.95 + 0.02 = 0.97. An
  // unnamed, hidden, disabled node of an unknown role, 5 by 5 at the origin, scores 0.90 - 0.05 -
  // 0.10 - 0.05 - 0.05 = 0.65. These are the extremes, so the clamp below matters only if the
  // weights change.
  float confidence = node.name ? 0.95f : 0.90f;
  if (node.visible) confidence += 0.02f;
  if (node.disabled) confidence -= 0.05f;
  if (node.bounds.width < 10.0 || node.bounds.height < 10.0) confidence -= 0.10f;
  if (node.bounds.x == 0.0 && node.bounds.y == 0.0) confidence -= 0.05f;
  if (is_generic_kind(element.kind)) confidence -= 0.05f;
  element.confidence = std::min(1.0f, std::max(0.0f, confidence));
  element.children = node.children;
  element.name = node.name;
  element.value = node.value;
  element.node_id = node.id;
  element.bounds = node.bounds;
  element.enabled = !node.disabled;
  element.focused = node.focused;
  return element;
}

std::vector<PageElement> collect_candidates(const PerceptionPipeline& pipeline,
                                            const std::vector<AccessibilityNode>& nodes) {
  std::vector<PageElement> candidates;
  for (const AccessibilityNode& node : nodes)
    if (is_candidate_node(pipeline, node)) candidates.push_back(score_element(node));
  return candidates;
}

std::vector<PageElement> rank_elements(const PerceptionPipeline& pipeline,
                                       const std::vector<AccessibilityNode>& nodes) {
  std::vector<PageElement> elements = collect_candidates(pipeline, nodes);
  std::stable_sort(elements.begin(), elements.end(), ranks_before);
  // Ids are given after sorting because they are positions in the ranking. The same element can
  // get another id in the next perception when something is ranked ahead of it.
  for (std::size_t i = 0; i < elements.size(); ++i) elements[i].id = "el_" + std::to_string(i);
  return elements;
}

bool is_text_block_node(const AccessibilityNode& node) {
  const std::string role = core::to_lower_case(node.role);
  // The name test is also what lets the collector dereference the name. The pipeline's minimum
  // element size plays no part here; any positive width and height will do.
  return (role == "label" || role == "heading" || role == "statictext") && node.name &&
         node.bounds.width > 0.0 && node.bounds.height > 0.0;
}

std::vector<TextBlock> collect_text_blocks(const std::vector<AccessibilityNode>& nodes) {
  std::vector<TextBlock> blocks;
  for (const AccessibilityNode& node : nodes)
    if (is_text_block_node(node)) blocks.push_back(TextBlock{*node.name, node.bounds, 1.0f});
  return blocks;
}

PageSignals detect_page_signals(const std::vector<AccessibilityNode>& nodes) {
  PageSignals signals;
  // The flags are only ever switched on, so one matching node is enough, while the page type comes
  // from the first node whose name matches. A node named "Payment failed" sets the error flag and,
  // if no type was found earlier, the type "checkout".
  for (const AccessibilityNode& node : nodes) {
    const std::string role = core::to_lower_case(node.role);
    const std::string name = node.name ? core::to_lower_case(*node.name) : std::string();
    if (role == "sheet" || role == "dialog" || role == "alertdialog") signals.modal = true;
    if (core::contains_any(name, {"cookie", "consent", "accept all"})) signals.cookie_banner = true;
    if (role == "alert" || core::contains_any(name, {"error", "failed"})) signals.error = true;
    if (role == "progressbar" || core::contains_any(name, {"loading", "spinner"}))
      signals.loading = true;
    if (!signals.page_type) signals.page_type = page_type_of(name);
  }
  return signals;
}

PagePerception new_page_perception(std::string url, std::vector<PageElement> elements,
                                   std::vector<TextBlock> text_blocks, PageSignals signals,
                                   Viewport viewport) {
  PagePerception perception;
  perception.perception_id = core::new_uuid_v4();
  perception.captured_at = std::chrono::system_clock::now();
  perception.url = std::move(url);
  perception.viewport = viewport;
  perception.elements = std::move(elements);
  perception.text_blocks = std::move(text_blocks);
  perception.signals = std::move(signals);
  // Must follow the moves above, since it reads the elements, text blocks and signals from the
  // perception itself.
  perception.fingerprint = page_fingerprint(perception);
  return perception;
}

// The perception id, capture time, URL, viewport, bounds and element values are left out, so two
// perceptions of an unchanged page match. A moved element shows up only if the ranking changes,
// and a newly typed value only if something else hashed changes with it.
std::string page_fingerprint(const PagePerception& perception) {
  std::string text;
  for (const PageElement& element : perception.elements) {
    text += element.id;
    text += element_kind_name(element.kind);
    if (element.name) text += *element.name;
    text += element_state_text(element);
  }
  for (const TextBlock& block : perception.text_blocks) text += block.text;
  text += signals_text(perception.signals);
  return sha256_hex(text);
}

Result<PagePerception, PerceptionError> perceive_page(const PerceptionPipeline& pipeline,
                                                      const std::string& /*screenshot*/,
                                                      const std::vector<AccessibilityNode>& nodes,
                                                      const std::string& url, Viewport viewport) {
  std::vector<PageElement> elements = rank_elements(pipeline, nodes);
  std::vector<TextBlock> text_blocks = collect_text_blocks(nodes);
  PageSignals signals = detect_page_signals(nodes);
  return new_page_perception(url, std::move(elements), std::move(text_blocks), std::move(signals),
                             viewport);
}

// The pointer refers into the perception's own element list, so it is valid only while that list
// exists and is not modified; null means no element has the id.
const PageElement* find_element_by_id(const PagePerception& perception, std::string_view id) {
  for (const PageElement& element : perception.elements)
    if (element.id == id) return &element;
  return nullptr;
}

}  // namespace kel::browser
