/*
 * Sorts text into structured data, code or natural language by substring tests, without parsing
 * it. detect_content_type asks about structure first, then scores the markers of each language,
 * and turns to general keyword and bracket hints when fewer than two markers match.
 * content_type_name drops the language, so stored_content_type runs detection again on the text to
 * recover it. No state is kept between calls.
 */
#include "memgine/content_type.h"

#include <array>
#include <cstddef>

#include "core/text_match.h"
#include "core/unicode.h"

namespace kel::memgine {

namespace {

// A line counts as a setting when a " = " (else a ": ") starts before byte 30
// and nothing before it is a space.
bool looks_like_setting(std::string_view line) {
  std::string_view s = core::trim_white_space(line);
  if (s.empty() || s.front() == '#' || s.starts_with("//")) return false;
  // " = " is looked for first even if ": " comes earlier: in "note: x = 1" the part before it is
  // "note: x", which has a space, so the line does not count. "port: 80" does.
  std::size_t p = s.find(" = ");
  if (p == std::string_view::npos) p = s.find(": ");
  return p != std::string_view::npos && p < 30 &&
         s.substr(0, p).find(' ') == std::string_view::npos;
}

// Blank lines count too and lower the share. Two settings in three lines (0.67) pass; three in
// five (0.6) do not, as the bound is strict.
bool mostly_settings(std::string_view t) {
  std::size_t lines = 0, settings = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = t.find('\n', start);
    std::string_view line = t.substr(start, end == std::string_view::npos ? t.npos : end - start);
    ++lines;
    if (looks_like_setting(line)) ++settings;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A single line such as "note: milk" is too little evidence and stays prose.
  if (lines < 2) return false;
  return static_cast<float>(settings) / static_cast<float>(lines) > 0.6f;
}

// Expects trimmed text, since it looks at the first and last characters. The brackets need not be
// of the same sort.
bool is_structured(std::string_view t) {
  if (!t.empty() && (t.front() == '{' || t.front() == '[') && (t.back() == '}' || t.back() == ']'))
    return true;
  if (t.starts_with("---")) return true;
  return mostly_settings(t);
}

using Markers = std::array<std::string_view, 9>;
// The row number is cast to SourceLanguage, so rows must stay in the order of that enum. Shorter
// rows are filled up with empty views.
constexpr std::array<Markers, 9> kLanguageMarkers = {{
    {"fn ", "pub fn", "impl ", "trait ", "mod ", "#[", "let mut ", "::"},
    {"def ", "async def", "elif ", "self.", "import ", "__init__", "None", "True", "False"},
    {"function ", "const ", "let ", "var ", "=> ", "===", "!==", "require(", "console."},
    {"interface ", ": string", ": number", ": boolean", "readonly ", "as const"},
    {"func ", "package ", "go func", ":= ", "fmt."},
    {"public class", "private ", "protected ", "System.out", "@Override"},
    {"#include", "std::", "cout", "nullptr", "template<"},
    {"#!/bin", "echo ", "fi\n", "done\n", "esac", "$(", "export "},
    {"SELECT ", "INSERT ", "UPDATE ", "DELETE ", "CREATE TABLE", "ALTER TABLE", "JOIN "},
}};

// Counts distinct words, not occurrences. Empty views are row padding and are skipped so they
// cannot raise a score.
template <std::size_t N>
std::size_t count_present(std::string_view text, const std::array<std::string_view, N>& words) {
  std::size_t n = 0;
  for (std::string_view w : words)
    if (!w.empty() && core::contains(text, w)) ++n;
  return n;
}

bool looks_like_code(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kStrong = {"fn ",   "def ", "impl ", "struct ",
                                                              "enum ", "=>",   "->"};
  static constexpr std::array<std::string_view, 10> kWeak = {
      "function ", "class ", "import ", "from ", "const ",
      "let ",      "var ",   "export ", "pub ",  "use "};
  bool braces = core::contains(text, "{") && core::contains(text, "}");
  bool parens = core::contains(text, "(") && core::contains(text, ";");
  std::size_t strong = count_present(text, kStrong);
  std::size_t weak = count_present(text, kWeak);
  bool hinted = braces || parens;
  // Weak words need brackets beside them: "import tax from France" has two but no hint, so it is
  // not code. "(a) => a;" passes with one strong word and its parentheses.
  return strong >= 2 || (strong == 1 && (weak >= 1 || hinted)) ||
         (hinted && (weak >= 2 || strong + weak >= 3));
}

}  // namespace

ContentType detect_content_type(std::string_view text) {
  // Only this test gets trimmed text; markers such as "done\n" need the line ends that trimming
  // could remove.
  if (is_structured(core::trim_white_space(text))) return ContentType::structured_data();
  std::size_t best = 0, best_score = 0;
  for (std::size_t lang = 0; lang < kLanguageMarkers.size(); ++lang) {
    std::size_t score = count_present(text, kLanguageMarkers[lang]);
    if (score >= best_score) {
      best = lang;
      best_score = score;
    }
  }
  auto language = static_cast<SourceLanguage>(best);
  if (best_score >= 2) return ContentType::code(language);
  if (!looks_like_code(text)) return ContentType::natural_language();
  // A single marker names the language only after the general hints have agreed that the text is
  // code.
  return ContentType::code(best_score == 1 ? language : SourceLanguage::Unknown);
}

ContentType content_type_from_str(std::string_view text) {
  if (text == "structured_data") return ContentType::structured_data();
  if (text == "code") return ContentType::code(SourceLanguage::Unknown);
  return ContentType::natural_language();
}

ContentType stored_content_type(std::string_view name, std::string_view text) {
  const ContentType stored = content_type_from_str(name);
  if (!stored.is_code()) return stored;
  const ContentType detected = detect_content_type(text);
  // Detection may only refine the language; it never turns stored code into another type.
  return detected.is_code() ? detected : stored;
}

const char* content_type_name(ContentType type) {
  if (type.is_natural_language()) return "natural_language";
  if (type.is_structured_data()) return "structured_data";
  return "code";
}

}  // namespace kel::memgine
