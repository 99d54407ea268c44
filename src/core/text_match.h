// Matching one piece of text against another, byte by byte.
//
// `contains` finds `needle` anywhere in `text`; the empty needle is found in
// every text, and a needle longer than the text never is. `contains_any` holds
// when one of several needles is found. `equal_ignoring_ascii_case` compares
// under ASCII case folding: 'A' to 'Z' match 'a' to 'z', every other byte
// (non-ASCII included) must be identical, and the lengths must agree; model
// names, file extensions and header names are compared this way.
// `has_line_break_or_nul` finds CR, LF or NUL, the bytes refused in a header
// value or a cookie, which would end it early or start another. Nothing here
// looks at words or at Unicode: a match may start inside a word or inside a
// multi-byte sequence. Every function is pure and may run anywhere.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "core/ascii.h"

namespace kel::core {

constexpr bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// `Needles` is any range of texts (an array of string_view, say).
template <class Needles>
constexpr bool contains_any(std::string_view text, const Needles& needles) {
  return std::ranges::any_of(needles,
                             [&](std::string_view needle) { return contains(text, needle); });
}

constexpr bool contains_any(std::string_view text,
                            std::initializer_list<std::string_view> needles) {
  return contains_any<std::initializer_list<std::string_view>>(text, needles);
}

constexpr bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace kel::core
