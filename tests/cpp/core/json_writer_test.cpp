/*
 * Pins the exact text the JSON writer emits by comparing whole output strings. Some cases parse or
 * build a Value and print it with to_compact or to_pretty, others drive a Writer directly, and the
 * last one drives a ValueBuilder through the same kind of chained calls and prints the Value it
 * yields. Any change in spacing, member order, escapes or number layout therefore shows here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/reader.h"

namespace kel::json {
namespace {

TEST(JsonWriter, CompactAndPrettyLayout) {
  // Members are given as z, a, s, and x before e, so the expected texts show that printing a Value
  // orders each object by key, whatever the input order.
  const Value v = *parse_value(R"({"z":[],"a":{"x":[1,{}],"e":{}},"s":"t"})");
  EXPECT_EQ(to_compact(v), R"({"a":{"e":{},"x":[1,{}]},"s":"t","z":[]})");
  // Empty containers stay closed up as {} and [] in the pretty style too; only filled ones are
  // spread over lines, two spaces per level.
  EXPECT_EQ(to_pretty(v),
            "{\n  \"a\": {\n    \"e\": {},\n    \"x\": [\n      1,\n      {}\n    ]\n  },\n"
            "  \"s\": \"t\",\n  \"z\": []\n}");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
  EXPECT_EQ(to_pretty(Value("x")), "\"x\"");
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"\x1f", "\"\\u001f\""},
      {"\t", "\"\\t\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\"\\/", "\"\\\"\\\\/\""},
      {"\x7f", "\"\x7f\""},
      {"é😀", "\"é😀\""},
      {"", "\"\""},
      {"a run of plain text\nand more after it\t",
       "\"a run of plain text\\nand more after it\\t\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(Value(c.text)), c.written);
}

// A plain key is laid out as any key is, first member or not, in both styles.
TEST(JsonWriter, PlainKeysLayOutAsKeys) {
  for (const Style style : {Style::compact, Style::pretty}) {
    Writer plain(style), any(style);
    plain.begin_object().plain_key("a").u64(1).plain_key("b é").begin_array().end_array();
    any.begin_object().key("a").u64(1).key("b é").begin_array().end_array();
    EXPECT_EQ(plain.end_object().text(), any.end_object().text());
  }
}

TEST(JsonWriter, NumbersAndNonFinite) {
  Writer w;
  // Whole doubles keep ".0" while integers do not, and the largest 64-bit unsigned value must not
  // lose digits by passing through a double.
  w.begin_array()
      .f64(2.0)
      .f64(0.7)
      .f64(1e16)
      .f64(0.00001)
      .f64(0.000001)
      .f64(std::nan(""))
      .f64(std::numeric_limits<double>::infinity())
      .f32(0.1f)
      .u64(18446744073709551615u)
      .i64(-3)
      .end_array();
  EXPECT_EQ(w.text(), "[2.0,0.7,1e16,0.00001,1e-6,null,null,0.1,18446744073709551615,-3]");
}

TEST(ValueBuilder, BuildsNestedValuesWithNormalisedIntegers) {
  ValueBuilder b;
  b.begin_object().key("b").begin_array().i64(3).i64(-3).f32(0.5f).end_array();
  b.key("a").begin_object().key("k").null().end_object().end_object();
  EXPECT_EQ(to_compact(b.take()), R"({"a":{"k":null},"b":[3,-3,0.5]})");
}

}  // namespace
}  // namespace kel::json
