/*
 * Decodes base64 by mapping each character to six bits through a table built at compile time and
 * emitting a byte whenever eight are held.
 */
#include "browser/base64.h"

#include <array>

namespace kel::browser {

namespace {

constexpr std::array<signed char, 256> decoding_table() {
  std::array<signed char, 256> table{};
  for (auto& entry : table) entry = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto kTable = decoding_table();

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character carries only six bits, too few for a byte.
  if (text.size() % 4 == 1) return Err(std::string("invalid base64 data"));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0) return Err(std::string("invalid base64 data"));
    // For "TWE", T and W give 12 bits: the top eight are 'M', and four stay held for the next
    // character.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  return out;
}

}  // namespace kel::browser
