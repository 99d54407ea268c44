#include "core/quoted_input.h"

namespace kel::core {

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back to the start of the character the cut falls in (at most three continuation bytes).
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i)
    --end;
  return text.substr(0, end);
}

std::string quoted_input(std::string_view text) {
  if (text.size() <= kQuotedInputBytes) return std::string(text);
  return std::string(utf8_prefix(text, kQuotedInputBytes)) + " [cut]";
}

}  // namespace kel::core
