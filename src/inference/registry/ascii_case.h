// Equality under ASCII case folding: the letters A to Z match a to z, every
// other byte (non-ASCII included) must be identical, and lengths must agree.
// Model names and file extensions are compared this way.
#pragma once

#include <algorithm>
#include <string_view>

namespace kel::inference {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace kel::inference
