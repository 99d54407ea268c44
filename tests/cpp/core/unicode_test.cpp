/*
 * Tests the Unicode text helpers: lossy UTF-8 decoding, white-space trimming and word counting,
 * trimming of punctuation and symbols, script classification and case conversion. Most tests are
 * tables of literal inputs and expected outputs, while ASCII is checked character by character for
 * the punctuation classes. Ill-formed bytes recur throughout because the helpers treat them
 * differently: decoding and lowercasing replace them with U+FFFD, but trimming leaves them as they
 * are.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

#include "core/ascii.h"

namespace kel::core {
namespace {

// Expected texts: Rust's String::from_utf8_lossy of the same bytes.
TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  // A truncated sequence yields one U+FFFD for the longest prefix that could have been valid. In
  // the second row F1 80 80, E1 80 and C2 give one each, then the lone 80 after b gives one and 80
  // BF after c gives two. In the surrogate row ED cannot be followed by A0, so each of the three
  // bytes is replaced separately.
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"plain \u00e9\U0001f600", "plain \u00e9\U0001f600"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a\ufffd\ufffd\ufffdb\ufffdc\ufffd\ufffdd"},
      {"\xC0\xAF", "\ufffd\ufffd"},                      // overlong
      {"\xED\xA0\x80", "\ufffd\ufffd\ufffd"},            // surrogate
      {"\xF4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"x\xE2\x82", "x\ufffd"},                          // cut at the end
      {"\xF0\x9F\x98"
       "A",
       "\ufffdA"},
      {"\xFF\xFE", "\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.text;
    // Both variants must agree on the same bytes.
    EXPECT_EQ(decode_utf8_lossy_owned(c.bytes), c.text) << c.text;
  }
}

TEST(WhiteSpace, TrimsAndSplitsAtTheWhiteSpaceSetOnly) {
  // U+200B (zero width space) is not White_Space; U+0085 and U+3000 are.
  const std::string text = "\t \u0085a\u00a0b\u3000\u200bc \u2029\n";
  EXPECT_EQ(trim_white_space(text), "a\u00a0b\u3000\u200bc");
  EXPECT_EQ(trim_white_space_start(text), "a\u00a0b\u3000\u200bc \u2029\n");
  EXPECT_EQ(trim_white_space_end(text), "\t \u0085a\u00a0b\u3000\u200bc");
  // A lone byte 85 is not U+0085, whose encoding is C2 85, so it must not be trimmed as white
  // space.
  EXPECT_EQ(trim_white_space(" \x85"), "\x85");  // a stray continuation byte stays
  EXPECT_EQ(trim_white_space("\u2000\u200a"), "");
  // The no-break space U+00A0 separates a from b, while the zero width space stays attached to c.
  EXPECT_EQ(split_white_space(text), (std::vector<std::string_view>{"a", "b", "\u200bc"}));
  EXPECT_TRUE(split_white_space(" \u202f\u205f\u1680\v\f\r").empty());
  EXPECT_EQ(count_white_space_words(text), 3u);
  EXPECT_EQ(count_white_space_words(" \u202f\u205f\u1680\v\f\r"), 0u);
  EXPECT_EQ(count_white_space_words("one"), 1u);
}

// A text counted in pieces, cut at any two character boundaries, has the runs of the whole.
TEST(WhiteSpace, WordsCountedInPiecesAreTheRunsOfTheWhole) {
  for (const std::string text : {"one two", " a\u3000b\u200bc \u2029", "ab", "  ", "x \xFF y"}) {
    std::vector<std::size_t> boundaries{0};
    // Cuts are placed at the decoder's character boundaries, where an ill-formed byte also counts
    // as a character. The loop ends only because each decoded length is at least 1.
    for (std::size_t at = 0; at < text.size();) {
      at += decode_utf8_at(text, at).length;
      boundaries.push_back(at);
    }
    const std::size_t runs = split_white_space(text).size();
    for (std::size_t first : boundaries) {
      for (std::size_t second : boundaries) {
        if (second < first) continue;
        // The counter has to remember across calls whether it is inside a word. Cutting "ab" into
        // "a", an empty piece and "b" must still count one word, so an empty piece must not end
        // it.
        WhiteSpaceWordCount count;
        count.add(std::string_view(text).substr(0, first));
        count.add(std::string_view(text).substr(first, second - first));
        count.add(std::string_view(text).substr(second));
        EXPECT_EQ(count.words(), runs) << text << " cut at " << first << ", " << second;
      }
    }
  }
}

// Trimming stops at the first character from each end that is neither punctuation nor a symbol.
// Combining marks are judged by what they sit on: the accent on the e of café stays, whereas the
// variation selector after a sun symbol goes with it. A keycap stays whole because its marks
// follow a digit.
TEST(PunctuationAndSymbols, TrimsGeneralCategoriesPAndSAtBothEnds) {
  const struct {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"\"(libcurl4)?!\"", "libcurl4"},
      {"\u00bfqu\u00e9?", "qu\u00e9"},           // Po
      {"\u00ab\u2014word\u2026\u00bb", "word"},  // Pi, Pd, Po, Pf
      {"$5\u20ac", "5"},                         // Sc
      {"\u00a9\u2122brand\u00ae", "brand"},      // So
      {"x\u00b2", "x\u00b2"},                    // No, a number
      {"=>\U0001f600ok\U0001f44d", "ok"},        // Sm, emoji (So)
      {"node.js", "node.js"},                    // inside: kept
      {"a\u0301", "a\u0301"},                    // Mn: not punctuation
      {"\xE2\x80?", "\xE2\x80"},                 // ill-formed bytes stay
      {"?\xFF?", "\xFF"},
      {"\u3002\uff1f", ""},  // full-width marks
      {"", ""},
      // Marks and format characters go with the symbol they sit on, and at the start.
      {"day\u2600\ufe0f", "day"},  // variation selector
      {"\u2764\ufe0fday", "day"},
      {"\u2764\ufe0f", ""},
      {"\ufe0f", ""},
      {"\u200d", ""},                                      // Cf alone
      {"\U0001f468\u200d\U0001f469\u200d\U0001f467", ""},  // a joined emoji
      {"ok\U0001f44d\U0001f3fd!", "ok"},                   // skin tone (Sk)
      {"cafe\u0301", "cafe\u0301"},                        // on a letter: kept
      {"(cafe\u0301)", "cafe\u0301"},
      {"1\ufe0f\u20e3", "1\ufe0f\u20e3"},  // a keycap on its digit
  };
  for (const auto& c : cases) EXPECT_EQ(trim_punctuation_and_symbols(c.text), c.trimmed) << c.text;
  // Another test, with the same handling of marks.
  auto letter_a = [](char32_t c) { return c == U'a'; };
  // The plus sign turns the captureless lambda into a plain function pointer. Each a is removed
  // together with its accent, leaving only b.
  EXPECT_EQ(trim_with_their_marks("a\u0301ba\u0301", +letter_a), "b");
  // Between ! and ~ ASCII has only letters, digits, punctuation and symbols, so not being
  // alphanumeric is the full expected answer.
  for (char c = '!'; c <= '~'; ++c)
    EXPECT_EQ(is_punctuation_or_symbol(static_cast<unsigned char>(c)), !is_ascii_alnum(c)) << c;
  EXPECT_FALSE(is_punctuation_or_symbol(U' '));
  EXPECT_FALSE(is_punctuation_or_symbol(U'\u00e9'));
  // The nine listed characters are symbols in Unicode, not punctuation, which is the difference
  // between the two predicates.
  for (char c = '!'; c <= '~'; ++c)
    EXPECT_EQ(is_punctuation(static_cast<unsigned char>(c)),
              !is_ascii_alnum(c) && std::string_view("$+<=>^`|~").find(c) == std::string_view::npos)
        << c;
  EXPECT_TRUE(is_punctuation(U'\u2014') && is_punctuation(U'\u00bf'));
  EXPECT_FALSE(is_punctuation(U'\u20ac') || is_punctuation(U'\u2764'));
}

// Script extensions matter for characters shared by scripts: U+30FC, the long vowel mark, belongs
// to both Hiragana and Katakana. Hangul counts as well, and U+20000 checks a Han character beyond
// 16 bits.
TEST(UnspacedScripts, ByScriptExtensions) {
  for (char32_t c : {U'\u82f9', U'\u308a', U'\u30d0', U'\u30fc', U'\u3005', U'\uc11c', U'\u0e44',
                     U'\u0ea5', U'\u1781', U'\u1019', U'\U00020000'})
    EXPECT_TRUE(is_of_unspaced_script(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'a', U'1', U'\u00e9', U'\u0434', U'\u03b1', U'\u05d0', U'\u0628', U'\u0915',
                     U'\U0001f600', U'\ufe0f'})
    EXPECT_FALSE(is_of_unspaced_script(c)) << static_cast<std::uint32_t>(c);
}

// Expected texts: Rust's str::to_lowercase and str::to_uppercase.
TEST(CaseConversion, UsesFullDefaultMappings) {
  const struct {
    const char* text;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"HELLO World", "hello world", "HELLO WORLD"},
      {"\u0391\u03a3 \u03a3 \u0391\u03a3\u0391", "\u03b1\u03c2 \u03c3 \u03b1\u03c3\u03b1",
       "\u0391\u03a3 \u03a3 \u0391\u03a3\u0391"},
      {"\u0391\u03a3.", "\u03b1\u03c2.", "\u0391\u03a3."},
      {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},
      {"stra\u00dfe", "stra\u00dfe", "STRASSE"},
      {"\ufb01ne \u0149", "\ufb01ne \u0149", "FINE \u02bcN"},
      {"\u01c5", "\u01c6", "\u01c4"},
      {"\u0390", "\u0390", "\u0399\u0308\u0301"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower_case(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper_case(c.text), c.upper) << c.text;
  }
  EXPECT_EQ(to_lower_case("A\xFFZ"), "a\ufffdz");
}

// The Roman numeral U+2167 and the circled letter U+24B6 have the property without being letters,
// while the titlecase digraph U+01C5 is a letter without it.
TEST(CaseConversion, UppercasePropertyIsNotJustLetters) {
  for (char32_t c : {U'A', U'\u03a3', U'\u2167', U'\u24b6'})
    EXPECT_TRUE(is_uppercase(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'a', U'\u01c5', U'1', U'\u03c2'})
    EXPECT_FALSE(is_uppercase(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace kel::core
