/*
 * Sorts a prompt into a complexity class by its text alone, and turns that class into a task kind,
 * a display name and the capabilities a model needs. Classification tests for code first, then for
 * complex wording or length, then for medium length, and the first hit decides. Closed fenced
 * blocks are parsed to see whether they hold code; without them, plain markers are searched.
 * Requests with tools are also scanned for signs of several steps, which adds one more capability.
 */
#include "inference/routing/task_complexity.h"

#include <array>
#include <limits>
#include <string>

#include "ast/parse_code_structure.h"
#include "core/text_match.h"
#include "core/unicode.h"

namespace kel::inference {
namespace {

using formats::InferenceTaskKind;

constexpr std::string_view kFence = "```";

// Searched in the prompt's original case, so "Class " at the start of a sentence is no match. The
// fence itself is listed, so a block that is opened but never closed counts as code.
constexpr std::array<std::string_view, 15> kCodeMarkers = {
    "```",       "fn ",    "def ", "class ", "import ",  "require(", "async fn", "pub fn",
    "function ", "const ", "let ", "var ",   "#include", "package ", "impl "};
constexpr std::array<std::string_view, 8> kRepairWords = {"fix",    "repair",  "debug", "refactor",
                                                          "broken", "failing", "error", "bug"};
constexpr std::array<std::string_view, 14> kComplexWords = {
    "analyze",  "compare",   "explain why", "step by step",  "think through",
    "evaluate", "trade-off", "tradeoff",    "pros and cons", "architecture",
    "design",   "strategy",  "optimize",    "comprehensive"};
constexpr std::array<std::string_view, 10> kSimplePhrases = {
    "what is",   "who is",        "when did", "where is", "how many",
    "yes or no", "true or false", "name the", "list the", "define "};
constexpr std::array<std::string_view, 12> kMultiStepPhrases = {
    "multiple edits", "several changes", "three changes", "two changes", "all of the following",
    "each of these",  "do both",         "do all",        "and also",    "additionally",
    "as well as",     "then also"};
constexpr std::array<std::string_view, 8> kBulletVerbs = {"- add ",       "- update ", "- change ",
                                                          "- remove ",    "- fix ",    "- edit ",
                                                          "- implement ", "- create "};
constexpr std::array<ast::CodeLanguage, 5> kProbeLanguages = {
    ast::CodeLanguage::Rust, ast::CodeLanguage::Python, ast::CodeLanguage::Tsx,
    ast::CodeLanguage::JavaScript, ast::CodeLanguage::Go};

// The closed fenced blocks in order; an unclosed last block is not taken.
std::vector<std::string_view> closed_fenced_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find(kFence, pos);
    if (open == std::string_view::npos) break;
    std::size_t start = open + kFence.size();
    const std::size_t line_break = text.find('\n', start);
    // The rest of the opening line, such as a language tag, is skipped so that it is not parsed as
    // code.
    if (line_break != std::string_view::npos) start = line_break + 1;
    const std::size_t close = text.find(kFence, start);
    if (close == std::string_view::npos) break;
    blocks.push_back(text.substr(start, close - start));
    pos = close + kFence.size();
  }
  return blocks;
}

// One grammar finding a symbol is enough; a failed parse only moves on to the next language. A
// blank block is turned down without parsing.
bool block_declares_code(std::string_view block) {
  const std::string_view body = core::trim_white_space(block);
  if (body.empty()) return false;
  for (ast::CodeLanguage language : kProbeLanguages) {
    auto structure = ast::parse_code_structure(body, language);
    if (structure && !structure->symbols.empty()) return true;
  }
  return false;
}

bool detects_code(std::string_view prompt) {
  const std::vector<std::string_view> blocks = closed_fenced_blocks(prompt);
  // Markers matter only without closed blocks: when there are blocks and none declares anything,
  // the answer is false although the prompt contains the fence marker.
  if (blocks.empty()) return core::contains_any(prompt, kCodeMarkers);
  for (std::string_view block : blocks) {
    if (block_declares_code(block)) return true;
  }
  return false;
}

// Counts without overlap. The needle must not be empty, since the search advances by its length
// and would stay in place.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::uint64_t tokens_estimate(std::string_view prompt) {
  const double estimate = static_cast<double>(core::count_white_space_words(prompt)) * 1.3;
  // The largest 64-bit integer has no exact double, so the bound is one above it; converting a
  // double that large to the integer type would be undefined.
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (estimate >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(estimate);
}

TaskComplexity classify_task_complexity(std::string_view prompt) {
  const std::string lower = core::to_lower_case(prompt);
  const std::uint64_t tokens = tokens_estimate(prompt);
  if (detects_code(prompt) || core::contains_any(lower, kRepairWords)) return TaskComplexity::code;
  // 386 words give 501.8, cut to 501, and are complex by length alone; 385 give 500.
  if (core::contains_any(lower, kComplexWords) || tokens >= 501) return TaskComplexity::complex;
  // 24 words give 31 and can be medium, 23 give 29 and cannot. A simple phrase keeps a longer
  // prompt simple, but only below the complex limit above.
  if (tokens >= 30 && !core::contains_any(lower, kSimplePhrases)) return TaskComplexity::medium;
  return TaskComplexity::simple;
}

formats::InferenceTaskKind task_kind_for_complexity(TaskComplexity complexity) {
  switch (complexity) {
    case TaskComplexity::code:
      return InferenceTaskKind::code;
    case TaskComplexity::complex:
      return InferenceTaskKind::reasoning;
    default:
      return InferenceTaskKind::generate;
  }
}

std::string_view complexity_display_name(TaskComplexity complexity) {
  static constexpr auto names =
      std::to_array<std::string_view>({"Simple", "Medium", "Code", "Complex"});
  // Names are picked by the enumerator's numeric value. The assertion catches a changed number of
  // enumerators but not a changed order.
  static_assert(names.size() == json::EnumTraits<TaskComplexity>::enumerators);
  return names[static_cast<std::size_t>(complexity)];
}

std::vector<ModelCapability> required_capabilities(TaskComplexity complexity) {
  switch (complexity) {
    case TaskComplexity::code:
      return {ModelCapability::code};
    case TaskComplexity::complex:
      return {ModelCapability::reasoning};
    default:
      return {ModelCapability::generate};
  }
}

bool detect_multi_tool_request(std::string_view prompt) {
  const std::string lower = core::to_lower_case(prompt);
  int numbered = 0;
  for (char digit = '1'; digit <= '5'; ++digit) {
    const std::string paren = {digit, ')', ' '};
    const std::string stop = {digit, '.', ' '};
    // Each digit counts once, in whichever form: "1) open 2. save" gives 2, "1) a 1. b" gives 1.
    if (lower.find(paren) != std::string::npos || lower.find(stop) != std::string::npos) {
      ++numbered;
    }
  }
  if (numbered >= 2 || core::contains_any(lower, kMultiStepPhrases)) return true;
  std::size_t bullets = 0;
  // Hits are summed over the verbs, so "- add x" and "- add y" on two lines are already enough.
  for (std::string_view verb : kBulletVerbs) bullets += count_occurrences(lower, verb);
  return bullets >= 2;
}

std::vector<ModelCapability> request_capabilities(TaskComplexity complexity,
                                                  std::string_view prompt, bool has_image_input,
                                                  bool has_tools) {
  std::vector<ModelCapability> required = required_capabilities(complexity);
  if (has_image_input) required.push_back(ModelCapability::vision);
  if (has_tools) {
    required.push_back(ModelCapability::tool_use);
    if (detect_multi_tool_request(prompt)) required.push_back(ModelCapability::multi_tool_call);
  }
  return required;
}

}  // namespace kel::inference
