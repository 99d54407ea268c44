// How an error text quotes what a caller, a file or a model gave it (a model name, a format, a
// path): at most `kQuotedInputBytes` of it, cut at a character boundary and marked " [cut]" when
// it was longer, so that a hostile name of 200 MB makes an error of a few hundred bytes. Text
// of that length or shorter is quoted unchanged.
//
// `utf8_prefix` is the cut itself, shared with the quotes of peers' bodies.
// Thread safety: pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kel::core {

inline constexpr std::size_t kQuotedInputBytes = 256;

// The longest start of `text` of at most `max_bytes` that does not end inside a UTF-8 sequence
// (for text that is UTF-8; other bytes are cut where they fall).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

std::string quoted_input(std::string_view text);

}  // namespace kel::core
