/*
 * Feeds JSON texts to the parser and compares the outcome with exact strings. Most tests are
 * tables of input and expected text run through read(), which folds success and failure into one
 * string, so a row pins down either the rewritten value or the error message with its line and
 * column. The nesting, truncation and equality tests also call parse_value directly where only
 * success or the value itself matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.h"

namespace kel::json {
namespace {

// The "ok " and "error " prefixes keep a parsed value from being mistaken for a message. The
// result is dereferenced only on the success branch.
std::string read(std::string_view text) {
  auto v = parse_value(text);
  return v ? "ok " + to_compact(*v) : "error " + v.error().display();
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(JsonTextReader, SyntaxErrorsWithPositions) {
  const Case cases[] = {
      {"", "error EOF while parsing a value at line 1 column 0"},
      {"  \n ", "error EOF while parsing a value at line 2 column 1"},
      {"[1,2", "error EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "error EOF while parsing an object at line 1 column 6"},
      {"\"abc", "error EOF while parsing a string at line 1 column 4"},
      {"[1,", "error EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "error expected `:` at line 1 column 6"},
      {"[1 2]", "error expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "error expected `,` or `}` at line 1 column 8"},
      {"nul", "error EOF while parsing a value at line 1 column 3"},
      {"nulx", "error expected ident at line 1 column 4"},
      {"tru", "error EOF while parsing a value at line 1 column 3"},
      {"fals e", "error expected ident at line 1 column 5"},
      {"x", "error expected value at line 1 column 1"},
      {"[1,]", "error trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "error trailing comma at line 1 column 8"},
      {"{,}", "error key must be a string at line 1 column 2"},
      {"{1:1}", "error key must be a string at line 1 column 2"},
      {"\"\\x\"", "error invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "error invalid escape at line 1 column 6"},
      {"\"\\u12\"", "error EOF while parsing a string at line 1 column 6"},
      {"\"\\ud800\"", "error unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "error unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "error lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "error lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"",
       "error control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "error invalid number at line 1 column 2"},
      {"-", "error EOF while parsing a value at line 1 column 1"},
      {"-x", "error invalid number at line 1 column 2"},
      {"1.", "error EOF while parsing a value at line 1 column 2"},
      {"1.x", "error invalid number at line 1 column 3"},
      {"1e", "error EOF while parsing a value at line 1 column 2"},
      {"1e+", "error EOF while parsing a value at line 1 column 3"},
      {"1ex", "error invalid number at line 1 column 3"},
      {".5", "error expected value at line 1 column 1"},
      {"1e400", "error number out of range at line 1 column 5"},
      {"-1e400", "error number out of range at line 1 column 6"},
      {"1e99999999999", "error number out of range at line 1 column 12"},
      {"[1] [2]", "error trailing characters at line 1 column 5"},
      {"{\n  \"a\": [\n    1,\n  ]\n}", "error trailing comma at line 4 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

// An error whose character meant is a line feed is placed on the line that the
// line feed ends, at its own column; the character after it starts the next line.
TEST(JsonTextReader, ErrorsAtALineFeedNameTheLineItEnds) {
  const Case cases[] = {
      {"\n", "error EOF while parsing a value at line 1 column 1"},
      {"[\n", "error EOF while parsing a list at line 1 column 2"},
      {"[1,\n", "error EOF while parsing a value at line 1 column 4"},
      {"{\"a\"\n", "error EOF while parsing an object at line 1 column 5"},
      {"tru\n", "error expected ident at line 1 column 4"},
      {"\"a\n\"",
       "error control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1,\n\n", "error EOF while parsing a value at line 2 column 1"},
      {"\nx", "error expected value at line 2 column 1"},
      {"[1]\n]", "error trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

TEST(JsonTextReader, ValuesKeepTheirRepresentation) {
  // Integers stay exact from the lowest std::int64_t to the highest std::uint64_t; one step beyond
  // either end turns them into doubles. "-0" becomes a double too, since an integer cannot hold
  // the sign. Exponents too small for a double give a signed zero, and a zero mantissa stays 0.0
  // whatever its exponent. For a repeated key the last value wins, and a is written before b
  // although b came first.
  const Case cases[] = {
      {"0", "ok 0"},
      {"-0", "ok -0.0"},
      {"-9223372036854775808", "ok -9223372036854775808"},
      {"-9223372036854775809", "ok -9.223372036854776e18"},
      {"18446744073709551615", "ok 18446744073709551615"},
      {"18446744073709551616", "ok 1.8446744073709552e19"},
      {"1.0", "ok 1.0"},
      {"1E2", "ok 100.0"},
      {"2.5e-3", "ok 0.0025"},
      {"1e-400", "ok 0.0"},
      {"-1e-400", "ok -0.0"},
      {"0e99999999999", "ok 0.0"},
      {"1e-99999999999", "ok 0.0"},
      {"123456789012345678901234567890", "ok 1.2345678901234568e29"},
      {"0.1000000000000000055511151231257827", "ok 0.1"},
      {" {\"b\":1, \"a\":[true,false,null], \"b\":2} ", R"(ok {"a":[true,false,null],"b":2})"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000")", "ok \"\\\"\\\\/\\b\\f\\n\\r\\té😀\\u0000\""},
      {"\"\xF0\x9F\x98\x80 caf\xC3\xA9\"", "ok \"😀 café\""},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

TEST(JsonTextReader, InvalidUtf8InStringsIsRefused) {
  // Bad bytes inside a string are reported at the closing quote: \xC3 is column 2 and the quote
  // after it column 3. The rows cover a cut-off sequence, an encoded surrogate, an overlong form
  // and a code point above U+10FFFF. Outside a string, \xFF simply cannot start a value.
  const Case cases[] = {
      {"\"\xC3\"", "error invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "error invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "error invalid unicode code point at line 1 column 4"},
      {"\"\xF4\x90\x80\x80\"", "error invalid unicode code point at line 1 column 6"},
      {"\xFF", "error expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

TEST(JsonTextReader, NestingLimit) {
  // 127 open containers are accepted, and the 128th is refused at its opening bracket.
  const std::string ok(127, '['), ok_close(127, ']');
  EXPECT_TRUE(parse_value(ok + ok_close).ok());
  EXPECT_EQ(read(std::string(128, '[') + std::string(128, ']')),
            "error recursion limit exceeded at line 1 column 128");
  // Each opening takes five bytes, so the 128th brace is at column 127 * 5 + 1 = 636. The limit is
  // hit before the missing closers can matter.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(read(objects), "error recursion limit exceeded at line 1 column 636");
}

TEST(JsonTextReader, HostileInputFailsCleanly) {
  // A million brackets must fail at the same column as 128 do, so the depth of the input does not
  // decide how deep the parser goes.
  const std::string deep(1 << 20, '[');
  EXPECT_EQ(read(deep), "error recursion limit exceeded at line 1 column 128");
  const std::string long_number = "1" + std::string(100000, '0');
  EXPECT_EQ(read(long_number), "error number out of range at line 1 column 100001");
  // No container here is ever closed, so every proper prefix, the empty one included, has to fail.
  // Which error it gives is not checked.
  const std::string truncated = R"({"a":[1,2,{"b":"c)";
  for (std::size_t n = 0; n < truncated.size(); ++n) {
    EXPECT_FALSE(parse_value(truncated.substr(0, n)).ok()) << n;
  }
}

TEST(JsonValue, StrictEquality) {
  // Dereferences without a check, so pass only valid JSON.
  auto v = [](std::string_view t) { return *parse_value(t); };
  EXPECT_TRUE(strict_equal(v("1"), v("1")));
  EXPECT_FALSE(strict_equal(v("1"), v("1.0")));
  EXPECT_FALSE(strict_equal(v("-1"), v("-1.0")));
  EXPECT_TRUE(strict_equal(v(R"({"a":[1,"x",null]})"), v(R"({"a":[1,"x",null]})")));
  EXPECT_FALSE(strict_equal(v(R"({"a":[1]})"), v(R"({"a":[1.0]})")));
  EXPECT_FALSE(strict_equal(v(R"({"a":1})"), v(R"({"b":1})")));
  EXPECT_FALSE(strict_equal(v("[1,2]"), v("[1]")));
  EXPECT_FALSE(strict_equal(v("\"1\""), v("1")));
  // Signedness of the stored integer does not count, while integer against double does: 5 equals 5
  // here, but 1 differs from 1.0 above.
  EXPECT_TRUE(strict_equal(Value(std::int64_t{5}), Value(std::uint64_t{5})));
}

}  // namespace
}  // namespace kel::json
