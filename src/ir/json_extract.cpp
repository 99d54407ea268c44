/*
 * Looks for JSON in a reply from the most explicit place to the least: a fence marked json, then a
 * plain fence, then a bracket scan over the whole text. Where a fenced body is judged by its first
 * character, it is returned whole; the scan instead cuts at the matching bracket.
 */
#include "ir/json_extract.h"

#include <cstdint>

#include "core/unicode.h"

namespace kel::ir {
namespace {

constexpr std::string_view kJsonFence = "```json";
constexpr std::string_view kFenceNewline = "```\n";
constexpr std::string_view kFence = "```";

// The trimmed text between the first `opening` marker and the next fence.
std::optional<std::string_view> fence_body(std::string_view text, std::string_view opening) {
  std::size_t start = text.find(opening);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(start + opening.size());
  std::size_t end = rest.find(kFence);
  if (end == std::string_view::npos) return std::nullopt;
  return core::trim_white_space(rest.substr(0, end));
}

bool starts_with_any(std::optional<std::string_view> body, std::string_view firsts) {
  return body && !body->empty() && firsts.find(body->front()) != std::string_view::npos;
}

}  // namespace

// For "x [1,[2]] y" the depth goes 1, 2, 1, 0 and "[1,[2]]" is returned; a reply cut off before
// the last bracket gives none. The two bytes must differ, or the depth would only grow.
std::optional<std::string> extract_balanced(std::string_view text, char open, char close) {
  std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  std::int32_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    // Keeps an escaped quote from ending the string, so a bracket after it is still skipped.
    if (c == '\\' && in_string) {
      escaped = true;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (in_string) continue;
    if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return std::string(text.substr(start, i - start + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_json_array(std::string_view text) {
  // A body starting with "{" is accepted too, so the caller may receive a lone object here.
  if (auto body = fence_body(text, kJsonFence); starts_with_any(body, "[{"))
    return std::string(*body);
  // This marker also matches a json fence, but that body starts with "json" and is refused.
  if (auto body = fence_body(text, kFence); starts_with_any(body, "[")) return std::string(*body);
  return extract_balanced(text, '[', ']');
}

std::optional<std::string> extract_json_object(std::string_view text) {
  if (auto body = fence_body(text, kJsonFence); starts_with_any(body, "{"))
    return std::string(*body);
  if (auto body = fence_body(text, kFenceNewline); starts_with_any(body, "{"))
    return std::string(*body);
  // A language tag or prose may precede the brace here, hence the search and the scan.
  if (auto body = fence_body(text, kFence)) {
    std::size_t brace = body->find('{');
    if (brace != std::string_view::npos) {
      if (auto span = extract_balanced(body->substr(brace), '{', '}')) return span;
    }
  }
  return extract_balanced(text, '{', '}');
}

}  // namespace kel::ir
