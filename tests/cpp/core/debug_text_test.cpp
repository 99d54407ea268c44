/*
 * Checks two text forms by tables of inputs and exact expected strings: debug_str, which quotes
 * and escapes a string, and json_debug_form, which names the kind of a JSON value and writes its
 * strings and object keys with the same kind of escapes.
 */
#include "core/json/debug_text.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kel::json {
namespace {

TEST(DebugStr, EscapesQuotesControlsAndInvisibleCharacters) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x7f\x1b[0m", R"("\u{1}\u{7f}\u{1b}[0m")"},
      // Separators and format characters other than the plain space.
      {"a b\u00a0\u0085\u200b\ufeff\u2028\u2029\u3000\u00ad",
       R"("a b\u{a0}\u{85}\u{200b}\u{feff}\u{2028}\u{2029}\u{3000}\u{ad}")"},
      // Grapheme extenders, including one that is not a combining mark.
      {"e\u0301\u200d\uff9e", R"("e\u{301}\u{200d}\u{ff9e}")"},
      // Private use, unassigned, the last code point.
      {"\ue000\u0378\U0010ffff", R"("\u{e000}\u{378}\u{10ffff}")"},
      // Printable text, including a spacing mark, is copied.
      {"\u00e9\u65e5\u672c\U0001f600\u093f\ufffd", "\"\u00e9\u65e5\u672c\U0001f600\u093f\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.input), c.expected) << c.input;
}

TEST(DebugStr, EscapesNulAndReplacesIllFormedBytes) {
  // The length is given because a view made from the bare literal would end before the NUL.
  EXPECT_EQ(debug_str(std::string_view("a\0b", 3)), R"("a\0b")");
  // The lone \xff gives one replacement character, and the cut-off sequence \xe2\x82 gives one for
  // its two bytes together.
  EXPECT_EQ(debug_str("x\xff\xe2\x82y"), "\"x\ufffd\ufffdy\"");
}

TEST(JsonDebugForm, NamesEachKind) {
  using nlohmann::json;
  const struct {
    json value;
    const char* expected;
  } cases[] = {
      {nullptr, "Null"},
      {true, "Bool(true)"},
      {false, "Bool(false)"},
      {3u, "Number(3)"},
      {-4, "Number(-4)"},
      {1.0, "Number(1.0)"},
      {1e20, "Number(1e20)"},
      {std::numeric_limits<double>::quiet_NaN(), "Number(null)"},
      {"a\"\n", R"(String("a\"\n"))"},
      {json::array(), "Array []"},
      {json::object(), "Object {}"},
      {json::array({1u, "x", nullptr}), R"(Array [Number(1), String("x"), Null])"},
      {json{{"b", json::array({true})}, {"a\t", json::object({{"z", 0.5}})}},
       R"(Object {"a\t": Object {"z": Number(0.5)}, "b": Array [Bool(true)]})"},
  };
  // The expected text labels a failure. In the last case "b" is listed first but "a\t" is printed
  // first, as nlohmann's default object keeps its keys sorted.
  for (const auto& c : cases) EXPECT_EQ(json_debug_form(c.value), c.expected) << c.expected;
}

}  // namespace
}  // namespace kel::json
