// Text rules shared by the language extractors: first lines, stripping of repeated markers and
// the character-class test that decides whether a name counts as a constant. Trimming, case
// mapping and UTF-8 validity are core's Unicode services (core/unicode.h, core/utf8.h).
//
// Every function takes UTF-8 text (the extractors only hand on text already validated by
// `node_text`) and returns a view into its argument; none fails.
#pragma once

#include <string_view>

namespace kel::ast {

// The text up to its first line feed, without the line feed and one carriage return directly
// before it; the whole text when it holds no line feed.
std::string_view first_line(std::string_view text);

// Removes every occurrence of `c` at the start, at the end, or at both ends.
std::string_view strip_leading(std::string_view text, char c);
std::string_view strip_trailing(std::string_view text, char c);
std::string_view strip_both_ends(std::string_view text, char c);

// Removes every double quote at both ends, then every single quote at both ends.
std::string_view unquoted(std::string_view text);

// Removes `prefix` from the start once, or as long as the text still begins with it; likewise
// `suffix` from the end.
std::string_view strip_prefix_once(std::string_view text, std::string_view prefix);
std::string_view strip_prefix_repeated(std::string_view text, std::string_view prefix);
std::string_view strip_suffix_repeated(std::string_view text, std::string_view suffix);

// The declaration text without its trailing ";" characters, then trimmed.
std::string_view without_trailing_semicolons(std::string_view text);

// A directive's payload: every leading `keyword` removed, trimmed, trailing ";" removed,
// trimmed again ("package a.b;" -> "a.b").
std::string_view directive_payload(std::string_view text, std::string_view keyword);

// The text from the first "(" through the first ")" after it; "()" when there is no such pair.
// A ")" before the first "(" is passed over, so the slice never runs backwards.
std::string_view first_parenthesised(std::string_view text);

// The first whitespace-separated word; "" when the text holds only whitespace.
std::string_view first_word(std::string_view text);

// True when every character is "_" or has the Unicode Uppercase property (so A to Z, and the
// capitals of other scripts); true for the empty text.
bool is_uppercase_or_underscore(std::string_view text);

}  // namespace kel::ast
