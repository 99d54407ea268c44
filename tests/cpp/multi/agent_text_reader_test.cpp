/*
 * Holds a direct text reader to the results of the general record reader. Both readings of a text
 * become one string, the record written back or the error shown, so a single equality covers
 * values and messages alike. Fixed samples first show that common layouts are accepted by the
 * shape functions. Generated mutations of valid JSON then go through both readers, while a running
 * count records how many of them stayed in the common shape.
 */
#include "multi/agent_text_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::multi {
namespace {

// The first agent has blanks after its colons and a cache_control member, the second is compact
// and has none. The two bytes of the accented letter stand in an ordinary literal because a raw
// string would keep the backslashes as text.
const std::string kSpecs =
    R"([{"name": "a", "system_prompt": "be brief", "tools": [], "max_turns": 4, "metadata": {}, )"
    R"("cache_control": false}, {"name":"b","system_prompt":"caf)"
    "\xC3\xA9"
    R"(","tools":["echo","add"],"max_turns":0,"metadata":{}}])";
const std::string kOutput =
    R"({"name":"agent","answer":"ok","turns":1,"tool_calls":0,"duration_ms":0.25,"error":null})";

// What the record reader makes of `text`: the record written back, or the error.
template <class T>
std::string generic_reading(std::string_view text) {
  auto read = formats::parse_record<T>(text);
  return read ? "ok " + formats::write_record(*read) : "error " + read.error().display();
}

template <class T>
std::string fast_reading(std::string_view text) {
  // The branch not taken is discarded at compile time, so the lambda's return type comes from the
  // one reader that fits T.
  json::ReadResult<T> read = [&] {
    if constexpr (std::is_same_v<T, formats::AgentOutput>) {
      return read_agent_output_text(text);
    } else {
      return read_agent_specs_text(text);
    }
  }();
  return read ? "ok " + formats::write_record(*read) : "error " + read.error().display();
}

// The text with every byte cut off, replaced or doubled in turn by bytes that
// matter to the shape (structure, numbers, escapes, non-ASCII, controls).
std::vector<std::string> variants_of(const std::string& text) {
  // Each of these 28 bytes is inserted at every position, the end included, and put in place of
  // every existing byte. A text of 2 bytes gives 3 prefixes, 84 insertions and 56 replacements,
  // 143 variants; the last prefix is the unchanged text.
  const std::string bytes = " \t\",:[]{}\\0159-+.eEtfnu\x01\x7f\xC3\xA9\xFF";
  std::vector<std::string> out;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    out.push_back(text.substr(0, i));
    for (char b : bytes) {
      out.push_back(text.substr(0, i) + b + text.substr(i));
      if (i < text.size()) out.push_back(text.substr(0, i) + b + text.substr(i + 1));
    }
  }
  return out;
}

TEST(AgentTextReader, CommonShapesAreReadDirectly) {
  const std::vector<std::string> specs = {
      kSpecs,
      "[]",
      " [ ] ",
      R"([{"name":"x","system_prompt":"","tools":["t"],"max_turns":4294967295,"metadata":{},"cache_control":true}])",
  };
  for (const std::string& text : specs) {
    std::vector<formats::AgentSpec> read;
    EXPECT_TRUE(specs_in_common_shape(text, read)) << text;
  }
  const std::vector<std::string> outputs = {
      kOutput,
      R"({"name":"a","answer":"","turns":0,"tool_calls":3,"duration_ms":12})",
      R"( { "name" : "a" , "answer" : "x" , "turns" : 1 , "tool_calls" : 0 , "duration_ms" : 0.0 , "error" : "boom" } )",
  };
  for (const std::string& text : outputs) {
    formats::AgentOutput read;
    EXPECT_TRUE(output_in_common_shape(text, read)) << text;
  }
}

TEST(AgentTextReader, ReadsEveryTextAsTheRecordReaderDoes) {
  const std::vector<std::string> spec_bases = {
      kSpecs,
      R"([{"name":"n\u00e9","system_prompt":"p","tools":["t"],"max_turns":10,"metadata":{}}])"};
  // Counts texts of both record kinds, adding 1 for each true result of a shape function.
  std::size_t in_shape = 0;
  for (const std::string& base : spec_bases) {
    for (const std::string& text : variants_of(base)) {
      std::vector<formats::AgentSpec> read;
      in_shape += specs_in_common_shape(text, read);
      ASSERT_EQ(fast_reading<std::vector<formats::AgentSpec>>(text),
                generic_reading<std::vector<formats::AgentSpec>>(text))
          << text;
    }
  }
  const std::vector<std::string> output_bases = {
      kOutput, R"({"name":"n","answer":"a","turns":7,"tool_calls":2,"duration_ms":1.5e0})",
      R"({"name":"n","answer":"a","turns":7,"tool_calls":2,"duration_ms":4096.125,"error":"e"})"};
  for (const std::string& base : output_bases) {
    for (const std::string& text : variants_of(base)) {
      formats::AgentOutput read;
      in_shape += output_in_common_shape(text, read);
      ASSERT_EQ(fast_reading<formats::AgentOutput>(text),
                generic_reading<formats::AgentOutput>(text))
          << text;
    }
  }
  // Many variants stay in the shape (whitespace, other digits and letters),
  // so the comparison covers the shape reader and not only the fallback.
  EXPECT_GT(in_shape, 1000u);
}

}  // namespace
}  // namespace kel::multi
