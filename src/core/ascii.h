// ASCII character classes and case, byte by byte.
//
// Only the bytes 'A' to 'Z' and 'a' to 'z' change case, and only they and '0'
// to '9' are letters or digits here: every other byte, each byte of a
// multi-byte UTF-8 sequence included, is left as it is and belongs to no
// class, so these functions never split or alter non-ASCII text. For case
// rules beyond ASCII use `to_lower_case` in "core/unicode.h". Every function is
// pure and may run anywhere.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kel::core {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}

// Whether every byte is below 0x80 (true for the empty text).
constexpr bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A copy of `text` with 'A' to 'Z' lowered; the same length as `text`.
inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace kel::core
