// The byte-wise text helpers: substring search at its edges (empty needle, needle longer than
// the text, NUL bytes, matches inside a multi-byte sequence) and ASCII case and classes, which
// must leave every byte outside 'A' to 'Z', 'a' to 'z' and '0' to '9' alone.
#include "core/text_match.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "core/ascii.h"

namespace kel::core {
namespace {

using namespace std::string_view_literals;

// Usable where a constant is needed.
static_assert(contains("abc", "bc") && !contains("abc", "cb"));
static_assert(contains_any("abc", {"x", "c"}));
static_assert(equal_ignoring_ascii_case("Abc", "aBC"));
static_assert(ascii_lower('Q') == 'q' && is_ascii_alnum('7') && is_ascii("plain"));

TEST(TextMatch, ContainsFindsTheNeedleAnywhereByteForByte) {
  // Texts holding a NUL carry the sv suffix, since a plain literal would be cut at its first NUL.
  // Matching ignores character borders: A9 alone is found inside the two bytes of U+00E9, while C3
  // 89 is not, as only its first byte agrees.
  const struct {
    std::string_view text, needle;
    bool found;
  } cases[] = {
      {"", "", true},
      {"abc", "", true},
      {"", "a", false},
      {"ab", "abc", false},
      {"abc", "abc", true},
      {"xabcx", "bc", true},
      {"ABC", "abc", false},
      {"a\0b"sv, "\0b"sv, true},
      {"a\0b"sv, "\0c"sv, false},
      {"caf\xC3\xA9", "\xC3\xA9", true},
      {"caf\xC3\xA9", "\xA9", true},
      {"caf\xC3\xA9", "\xC3\x89", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains(c.text, c.needle), c.found) << c.text << " / " << c.needle;
  }
}

TEST(TextMatch, ContainsAnyHoldsWhenOneNeedleIsFound) {
  // With no needles nothing can be found, so the answer is false; an empty needle is found in
  // every text, so a list holding one gives true.
  EXPECT_FALSE(contains_any("sign in", {}));
  EXPECT_TRUE(contains_any("sign in", {"log in", "sign in"}));
  EXPECT_FALSE(contains_any("sign", {"log in", "sign in"}));
  EXPECT_TRUE(contains_any("anything", {"nope", ""}));
  constexpr std::array<std::string_view, 2> kWords = {"decided", "agreed"};
  EXPECT_TRUE(contains_any("we agreed on it", kWords));
  // The text stops one byte short of "agreed", and a partly matched needle does not count.
  EXPECT_FALSE(contains_any("we agree", kWords));
  EXPECT_FALSE(contains_any("", kWords));
}

TEST(TextMatch, EqualIgnoringAsciiCaseFoldsOnlyAsciiLetters) {
  // '@' and '`' are 0x40 and 0x60, and '[' and '{' are 0x5B and 0x7B: each pair differs by 0x20,
  // just as the two cases of a letter do. Folding by that bit without a range check would make
  // them equal.
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Qwen3-0.6B", "qwen3-0.6b", true},
      {"GGUF", "gguf", true},
      {"ab", "abc", false},
      {"abc", "ab", false},
      {"", "a", false},
      {"@", "`", false},                // the bytes before 'A' and 'a'
      {"[", "{", false},                // the bytes after 'Z' and 'z'
      {"\xC3\x89", "\xC3\xA9", false},  // U+00C9 and U+00E9: not folded
      {"\xC1", "\xE1", false},          // Latin-1 letters: not folded
      {"\xC3\xA9", "\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The swapped call catches a comparison that folds only one side or takes its length from only
    // one side.
    EXPECT_EQ(equal_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(TextMatch, LineBreaksAndNulAreFoundAnywhere) {
  // The sv suffix keeps the NUL at the end of "value". The size is printed on failure because
  // these texts hold control bytes.
  for (std::string_view text : {"a\rb"sv, "\n"sv, "value\0"sv, "\r\n"sv})
    EXPECT_TRUE(has_line_break_or_nul(text)) << text.size();
  // Other control bytes, such as tab and 0x7F, do not count as line breaks.
  for (std::string_view text : {""sv, "Bearer abc"sv, "tab\tand\x7F"sv, "caf\xC3\xA9"sv})
    EXPECT_FALSE(has_line_break_or_nul(text)) << text;
}

TEST(Ascii, LowersAndClassifiesOnlyAsciiBytes) {
  // The table takes the bytes on either side of each range. 0xC1 and 0xDA are 'A' and 'Z' with the
  // top bit set, and are negative where char is signed, so neither masking nor a signed comparison
  // may let them in.
  const struct {
    char byte, lowered;
    bool alnum, digit;
  } cases[] = {
      {'@', '@', false, false},       {'A', 'a', true, false},
      {'Z', 'z', true, false},        {'[', '[', false, false},
      {'`', '`', false, false},       {'a', 'a', true, false},
      {'z', 'z', true, false},        {'{', '{', false, false},
      {'/', '/', false, false},       {'0', '0', true, true},
      {'9', '9', true, true},         {':', ':', false, false},
      {'\0', '\0', false, false},     {'\x7F', '\x7F', false, false},
      {'\x80', '\x80', false, false}, {'\xC1', '\xC1', false, false},
      {'\xDA', '\xDA', false, false}, {'\xFF', '\xFF', false, false},
  };
  for (const auto& c : cases) {
    // The cast prints the failing byte as a number; where char is signed, 0xFF shows as -1.
    EXPECT_EQ(ascii_lower(c.byte), c.lowered) << static_cast<int>(c.byte);
    EXPECT_EQ(is_ascii_alnum(c.byte), c.alnum) << static_cast<int>(c.byte);
    EXPECT_EQ(is_ascii_digit(c.byte), c.digit) << static_cast<int>(c.byte);
  }
}

TEST(Ascii, TextsKeepTheirLengthAndTheirNonAsciiBytes) {
  EXPECT_EQ(ascii_lowered(""), "");
  EXPECT_EQ(ascii_lowered("MiXeD 123-Z"), "mixed 123-z");
  // The bytes C3 80 and C3 89 encode accented capitals and stay as they are; only the X is
  // lowered.
  EXPECT_EQ(ascii_lowered("\xC3\x80\xC3\x89X"), "\xC3\x80\xC3\x89x");
  // Both sides carry their length, so the letter after the NUL is compared too.
  EXPECT_EQ(ascii_lowered("A\0B"sv), std::string("a\0b"sv));
  EXPECT_TRUE(is_ascii(""));
  // 0x7F is the last ASCII byte and 0x80, tested next, the first one outside.
  EXPECT_TRUE(is_ascii("tab\tand\x7F"));
  EXPECT_FALSE(is_ascii("\x80"));
  EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
}

}  // namespace
}  // namespace kel::core
