/*
 * Narrows views of source text with small rules that build on one another: the strip functions
 * shorten a view from its ends, and directive_payload chains them with trimming. Nothing is
 * copied, so a result stays valid only as long as the caller's text, apart from the literal "()"
 * fallback. The word and uppercase tests step through whole UTF-8 characters rather than bytes.
 */
#include "ast/languages/text_rules.h"

#include "core/unicode.h"

namespace kel::ast {

std::string_view first_line(std::string_view text) {
  const std::size_t feed = text.find('\n');
  if (feed == std::string_view::npos) return text;
  std::string_view line = text.substr(0, feed);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view strip_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

std::string_view strip_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view strip_both_ends(std::string_view text, char c) {
  return strip_trailing(strip_leading(text, c), c);
}

std::string_view unquoted(std::string_view text) {
  // The order matters for mixed quotes: "'a'" in double quotes loses both kinds, while "a" wrapped
  // in single quotes keeps its double ones.
  return strip_both_ends(strip_both_ends(text, '"'), '\'');
}

std::string_view strip_prefix_once(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view strip_prefix_repeated(std::string_view text, std::string_view prefix) {
  // Every text starts with the empty prefix and removing it changes nothing, so the loop below
  // would never end.
  if (prefix.empty()) return text;
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view strip_suffix_repeated(std::string_view text, std::string_view suffix) {
  if (suffix.empty()) return text;
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

std::string_view without_trailing_semicolons(std::string_view text) {
  return core::trim_white_space(strip_trailing(text, ';'));
}

std::string_view directive_payload(std::string_view text, std::string_view keyword) {
  // For " a.b ;" left after the keyword, trimming gives "a.b ;", stripping gives "a.b " and the
  // last trim gives "a.b".
  return without_trailing_semicolons(core::trim_white_space(strip_prefix_repeated(text, keyword)));
}

std::string_view first_parenthesised(std::string_view text) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return "()";
  const std::size_t close = text.find(')', open);
  if (close == std::string_view::npos) return "()";
  // Both parentheses are included: in "a) (b)" open is 3 and close is 5, so 3 characters are
  // taken.
  return text.substr(open, close - open + 1);
}

std::string_view first_word(std::string_view text) {
  text = core::trim_white_space(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const core::Utf8Step step = core::decode_utf8_at(text, pos);
    if (core::is_white_space(step.code_point)) break;
    pos += step.length;
  }
  return text.substr(0, pos);
}

bool is_uppercase_or_underscore(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const core::Utf8Step step = core::decode_utf8_at(text, pos);
    // Advances before the underscore test, whose continue would otherwise repeat the same
    // character forever. Digits are not uppercase, so "MAX_2" gives false.
    pos += step.length;
    if (step.code_point == U'_') continue;
    if (!step.valid || !core::is_uppercase(step.code_point)) return false;
  }
  return true;
}

}  // namespace kel::ast
