// The byte-level alphabet of GPT-2-style BPE: every byte maps to one printable code point
// (bytes that are printable Latin-1 map to themselves, the others to U+0100 onwards).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::inference {

// UTF-8 text of the code point standing for each byte.
const std::array<std::string, 256>& byte_to_unicode();
// The byte a code point stands for, or none when it is not part of the alphabet.
std::optional<uint8_t> unicode_to_byte(char32_t cp);
// The bytes a token text stands for; a text with a character outside the alphabet stands for
// its own UTF-8 bytes (as the Hugging Face decoder does).
std::string byte_level_decode_token(std::string_view token);

}  // namespace kel::inference
