// The scan that the text reader and the writers make over string contents.
//
// A plain run is a stretch of bytes that a JSON string holds as they are: it
// ends at the first '"', '\\' or control character (U+0000 to U+001F), the
// bytes the reader stops at and the writers escape. The scan looks at eight
// bytes at a time and also tells whether the run held bytes outside ASCII,
// so that a reader validates UTF-8 only where there can be something wrong.
// Thread safety: pure.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kel::json {

struct PlainRun {
  std::size_t end;  // position of the byte that ends the run, or the text's size
  bool ascii;       // every byte of the run is below 0x80
};

namespace detail {

static_assert(std::endian::native == std::endian::little, "the scan reads words low byte first");

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each byte below `n` (n at most 0x80). Bytes at or above
// 0x80 never count, and the lowest bit set marks the first such byte (a
// false mark can only stand above a true one).
inline std::uint64_t bytes_below(std::uint64_t word, std::uint64_t n) {
  return (word - kOnes * n) & ~word & kHighBits;
}

// The marks of the bytes that end a plain run.
inline std::uint64_t stop_marks(std::uint64_t word) {
  return bytes_below(word, 0x20) | bytes_below(word ^ (kOnes * '"'), 1) |
         bytes_below(word ^ (kOnes * '\\'), 1);
}

}  // namespace detail

inline PlainRun scan_plain_run(std::string_view text, std::size_t from) {
  std::uint64_t seen = 0;  // the bytes passed, OR-ed, for the ASCII answer
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (const std::uint64_t marks = detail::stop_marks(word)) {
      const int before = std::countr_zero(marks) / 8;  // bytes before the stop
      if (before > 0) seen |= word & (~std::uint64_t{0} >> (64 - 8 * before));
      return {i + static_cast<std::size_t>(before), (seen & detail::kHighBits) == 0};
    }
    seen |= word;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    seen |= c;
  }
  return {i, (seen & detail::kHighBits) == 0};
}

}  // namespace kel::json
