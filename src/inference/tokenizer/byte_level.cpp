/*
 * Translates between raw bytes and the printable characters that stand for them, in both
 * directions. Both tables are built together on first use and only read afterwards, so threads can
 * share them.
 */
#include "inference/tokenizer/byte_level.h"

#include <vector>

#include "core/unicode.h"

namespace kel::inference {
namespace {

struct Tables {
  std::array<std::string, 256> to_text;
  std::array<int16_t, 512> from_cp{};  // code points below 512 only

  Tables() {
    // -1 means no byte stands behind the code point, which is why the entries are signed and wider
    // than a byte.
    from_cp.fill(-1);
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable =
          (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // The 68 other bytes are numbered in order from 256: byte 0x00 gets U+0100 and the space,
      // 0x20, gets U+0120. The highest is U+0143, within from_cp.
      const char32_t cp =
          printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      core::append_utf8(to_text[b], cp);
      from_cp[cp] = static_cast<int16_t>(b);
    }
  }
};

// Never destroyed: encoding may still run on a worker while the process exits.
const Tables& tables() {
  static const auto* t = new Tables();
  return *t;
}

}  // namespace

const std::array<std::string, 256>& byte_to_unicode() {
  return tables().to_text;
}

std::optional<uint8_t> unicode_to_byte(char32_t cp) {
  if (cp >= 512) return std::nullopt;
  const int16_t b = tables().from_cp[cp];
  if (b < 0) return std::nullopt;
  return static_cast<uint8_t>(b);
}

std::string byte_level_decode_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size();) {
    const core::Utf8Step step = core::decode_utf8_at(token, i);
    auto b = step.valid ? unicode_to_byte(step.code_point) : std::nullopt;
    if (!b) return std::string(token);
    out.push_back(static_cast<char>(*b));
    i += step.length;
  }
  return out;
}

}  // namespace kel::inference
