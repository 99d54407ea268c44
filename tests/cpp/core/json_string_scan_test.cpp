// The plain-run scan of string contents, against a byte-by-byte reading, for
// every stop byte at every position of texts that span several words.
#include <gtest/gtest.h>

#include <string>

#include "core/json/string_scan.h"

namespace kel::json {
namespace {

PlainRun byte_by_byte(std::string_view text, std::size_t from) {
  bool ascii = true;
  for (std::size_t i = from; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') return {i, ascii};
    ascii = ascii && c < 0x80;
  }
  return {text.size(), ascii};
}

TEST(StringScan, AgreesWithAByteByByteReading) {
  // Stops, bytes next to them in value, and bytes outside ASCII.
  const unsigned char specials[] = {0x00, 0x1F, '"',  '\\', 0x20, '!',  '#', '[',
                                    ']',  0x7F, 0x80, 0xC3, 0xFF, 0xA2, 0xDC};
  for (std::size_t length = 0; length <= 19; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (unsigned char special : specials) {
        for (unsigned char second : {static_cast<unsigned char>('x'), special}) {
          std::string text(length, 'x');
          text[at] = static_cast<char>(special);
          if (at + 3 < length) text[at + 3] = static_cast<char>(second);
          for (std::size_t from : {std::size_t{0}, at}) {
            const PlainRun got = scan_plain_run(text, from);
            const PlainRun want = byte_by_byte(text, from);
            ASSERT_EQ(got.end, want.end) << length << " " << at << " " << int(special);
            ASSERT_EQ(got.ascii, want.ascii) << length << " " << at << " " << int(special);
          }
        }
      }
    }
  }
  EXPECT_EQ(scan_plain_run("", 0).end, 0u);
  EXPECT_TRUE(scan_plain_run("", 0).ascii);
}

}  // namespace
}  // namespace kel::json
