// Extraction of JSON text from model replies: fences, prose, strings and
// unbalanced brackets.
#include <gtest/gtest.h>

#include "ir/json_extract.h"

namespace kel::ir {
namespace {

// Both extractors run on each text, so a row also fixes what the one that was not aimed at
// returns.
struct Case {
  const char* name;
  std::string text;
  std::optional<std::string> array;
  std::optional<std::string> object;
};

TEST(JsonExtract, Cases) {
  const std::optional<std::string> none;
  // In "closing bracket in string" the escaped quote keeps the string open, so neither brace
  // inside it ends the object. In "first bracket never closes" the depth goes 1, 2, 1 and never
  // reaches 0, and the search does not start again at the inner bracket. In "bracket in quoted
  // phrase" the quote after the bracket opens a string that runs to the end of the text.
  const Case cases[] = {
      {"empty", "", none, none},
      {"json fence with array", "Here:\n```json\n  [1, 2]\n```\nbye", "[1, 2]", none},
      {"json fence with object", "```json\n{\"a\": [1]}\n```", "{\"a\": [1]}", "{\"a\": [1]}"},
      {"word before the array", "```json\nresult: [1,2]\n```", "[1,2]", none},
      {"capital label", "```JSON\n{\"k\": 1}\n```", none, "{\"k\": 1}"},
      {"capital label array", "```JSON\n[3]\n```", "[3]", none},
      {"unclosed fence", "```json\n[1, {\"b\": 2}]", "[1, {\"b\": 2}]", "{\"b\": 2}"},
      {"plain fence with newline", "```\n{\"x\": 1}\n```", none, "{\"x\": 1}"},
      {"label and trailing word", "```obj {\"x\": {\"y\": 1}} end\n```", none,
       "{\"x\": {\"y\": 1}}"},
      {"prose around nested array", "The list [[1], [2, [3]]] is done.", "[[1], [2, [3]]]", none},
      {"closing bracket in string", "{\"s\": \"}\\\"}\", \"t\": 1} tail", none,
       "{\"s\": \"}\\\"}\", \"t\": 1}"},
      {"bracket in quoted phrase", "say \"[x\" then [1]", none, none},
      {"first bracket never closes", "[ open and then [1]", none, none},
      {"unicode space trimmed", "```json\xE3\x80\x80[1]\xC2\xA0\n```", "[1]", none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_json_array(c.text), c.array) << c.name;
    EXPECT_EQ(extract_json_object(c.text), c.object) << c.name;
  }
}

TEST(JsonExtract, BalancedCountsOnlyItsOwnPairAndIgnoresStrayBackslashes) {
  // The square bracket is not part of the requested pair and leaves the depth alone, and a
  // backslash outside a string escapes nothing.
  EXPECT_EQ(extract_balanced("a \\ (b [ ) c", '(', ')'), "(b [ )");
  EXPECT_EQ(extract_balanced("no brackets", '(', ')'), std::nullopt);
  EXPECT_EQ(extract_balanced("", '{', '}'), std::nullopt);
}

}  // namespace
}  // namespace kel::ir
