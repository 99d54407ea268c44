// The perception pipeline: one accessibility snapshot of a page turned into
// a `PagePerception`: its elements of usable size ranked and numbered el_0,
// el_1, ..., its visible text blocks, page-level signals, a content
// fingerprint, a fresh perception id and the capture time.
//
// Perception reads the snapshot alone: it sends nothing to the browser,
// keeps no state between calls and never fails (every snapshot, the empty
// one included, has a perception). Two perceptions of an unchanged page get
// the same fingerprint, which covers the ranked elements' ids, kinds, names
// and state flags, the text blocks and the signals, but not bounds, values
// or confidences. Confidences are 32-bit floats.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser_backend.h"
#include "browser/perception/element_kind.h"
#include "core/result.h"

namespace kel::browser {

struct PerceptionPipeline {
  // A node narrower or lower than this is no element.
  double min_element_size = 1.0;
};

struct Viewport {
  double scale = 1.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PageElement {
  std::string id;  // "el_<rank>", set by the ranking
  std::vector<std::string> children;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> node_id;  // the snapshot node's "ax_N" id
  ElementKind kind;
  Bounds bounds;
  float confidence = 0;
  bool enabled = true;
  bool focused = false;
  bool selected = false;
  bool readonly = false;
  bool required = false;
  std::optional<bool> checked;
  std::optional<bool> expanded;
};

struct TextBlock {
  std::string text;
  Bounds bounds;
  float confidence = 1.0f;
};

struct PageSignals {
  bool modal = false;
  bool cookie_banner = false;
  bool error = false;
  bool loading = false;
  float score = 0.0f;
  std::optional<std::string> page_type;  // "login", "checkout" or "search_results"
};

struct PagePerception {
  std::string perception_id;  // UUID v4, hyphenated lower case
  std::string url;
  std::chrono::system_clock::time_point captured_at;
  Viewport viewport;
  std::vector<PageElement> elements;  // ranked
  std::vector<TextBlock> text_blocks;
  PageSignals signals;
  std::string fingerprint;  // 64 lower-case hexadecimal digits
};

struct PerceptionError {
  enum class Kind { conversion, signal_detection };
  Kind kind = Kind::conversion;
  std::string message;

  // "Conversion failed: {}" or "Signal detection failed: {}".
  std::string display() const;
};

// The perception of a snapshot; the screenshot is accepted and not read.
Result<PagePerception, PerceptionError> perceive_page(const PerceptionPipeline& pipeline,
                                                      const std::string& screenshot,
                                                      const std::vector<AccessibilityNode>& nodes,
                                                      const std::string& url, Viewport viewport);

bool is_candidate_node(const PerceptionPipeline& pipeline, const AccessibilityNode& node);
PageElement score_element(const AccessibilityNode& node);  // id empty
// Candidates in snapshot order.
std::vector<PageElement> collect_candidates(const PerceptionPipeline& pipeline,
                                            const std::vector<AccessibilityNode>& nodes);
// Candidates stably ordered by rank group, then y, then x (a coordinate
// that is not a number counts as equal), numbered el_0, el_1, ...
std::vector<PageElement> rank_elements(const PerceptionPipeline& pipeline,
                                       const std::vector<AccessibilityNode>& nodes);

bool is_text_block_node(const AccessibilityNode& node);
std::vector<TextBlock> collect_text_blocks(const std::vector<AccessibilityNode>& nodes);
PageSignals detect_page_signals(const std::vector<AccessibilityNode>& nodes);

PagePerception new_page_perception(std::string url, std::vector<PageElement> elements,
                                   std::vector<TextBlock> text_blocks, PageSignals signals,
                                   Viewport viewport);
std::string page_fingerprint(const PagePerception& perception);

// The first element whose id is exactly `id`, or null.
const PageElement* find_element_by_id(const PagePerception& perception, std::string_view id);

}  // namespace kel::browser
