/*
 * Checks how event-stream text is split into named events, and how a stream of text and tool-call
 * pieces is folded into one final result. The parser cases are flattened into a single string, so
 * the number, order, names and data of the events are compared at once. The accumulator cases push
 * events through apply in arrival order and then read text and calls together from finish. Finish
 * is called on an rvalue, so each test builds its own accumulator.
 */
#include "inference/remote/stream_events.h"

#include <gtest/gtest.h>

#include "event_text.h"

namespace kel::inference::remote {
namespace {

std::string sse_text(std::string_view block) {
  std::string out;
  for (const auto& event : sse_parse_body(block)) out += "[" + event.event + ":" + event.data + "]";
  return out;
}

// Within a block a later data line replaces an earlier one instead of joining it, so "a" then "b"
// gives "b". The space after the colon is required, and a name without data dispatches nothing but
// carries over the blank line to the next data.
TEST(SseParseBody, LinesFieldsAndDispatch) {
  const std::pair<const char*, const char*> cases[] = {
      {"event: delta\ndata: {\"a\":1}", "[delta:{\"a\":1}]"},
      {"data: x", "[message:x]"},
      {"data: a\ndata: b", "[message:b]"},
      {"data:x", ""},
      {": keep-alive", ""},
      {"event: ping", ""},
      {"data: ", ""},
      {"event: \ndata: x", "[message:x]"},
      {"data: a\r\n\r\ndata: b", "[message:a][message:b]"},
      {"event: ping\r\n\r\ndata: x", "[ping:x]"},
      {"data: x\r", "[message:x\r]"},
      {"data: a\n", "[message:a]"},
      {"id: 7\nretry: 10\ndata: y", "[message:y]"},
      {"data: a\ndata: \n", ""},
      {"", ""},
  };
  for (const auto& [block, expected] : cases) EXPECT_EQ(sse_text(block), expected) << block;
}

TEST(ToolCallAccumulator, FoldsTextAndCallsInIndexOrder) {
  ToolCallAccumulator acc;
  acc.apply(TextDelta{"Hel"});
  acc.apply(ToolCallStart{2, "c2", "third"});
  acc.apply(ToolCallDelta{7, "{\"lost\":1}"});  // never started: dropped
  acc.apply(ToolCallStart{0, std::nullopt, "first"});
  acc.apply(ToolCallDelta{0, "{\"city\":\"Pa"});
  acc.apply(TextDelta{"lo"});
  // The two pieces for index 0 join to {"city":"Paris"} plus two blanks, which do not stop it
  // being read as one object.
  acc.apply(ToolCallDelta{0, "ris\"}  "});
  acc.apply(ToolCallDelta{1, "[1]"});  // before its start, and not an object
  acc.apply(ToolCallStart{1, "c1", "second"});
  // Usage arrives in the same stream but adds neither text nor a call.
  acc.apply(Usage{3, 4});
  acc.apply(ToolCallStart{2, std::nullopt, "renamed"});  // keeps id c2 and any arguments
  auto finished = std::move(acc).finish();
  EXPECT_EQ(finished.text, "Hello");
  EXPECT_EQ(testing::tool_calls_text(finished.tool_calls),
            R"([{"arguments":{"city":"Paris"},"name":"first"},)"
            R"({"arguments":{},"id":"c1","name":"second"},)"
            R"({"arguments":{},"id":"c2","name":"renamed"}])");
}

TEST(ToolCallAccumulator, ArgumentsThatAreNotOneObjectBecomeEmpty) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "{}"},
      {"[1,2]", "{}"},
      {"{\"a\":1} x", "{}"},
      {"not json", "{}"},
      {" {\"a\":1} ", "{\"a\":1}"},
      {"{\"a\":{\"b\":[]}}", "{\"a\":{\"b\":[]}}"},
  };
  for (const auto& [text, expected] : cases) {
    ToolCallAccumulator acc;
    acc.apply(ToolCallStart{0, std::nullopt, "f"});
    acc.apply(ToolCallDelta{0, text});
    auto finished = std::move(acc).finish();
    ASSERT_EQ(finished.tool_calls.size(), 1u);
    EXPECT_EQ(json::to_compact(formats::tool_call_to_value(finished.tool_calls[0])["arguments"]),
              expected)
        << text;
  }
  EXPECT_EQ(testing::tool_calls_text(ToolCallAccumulator().finish().tool_calls), "[]");
}

}  // namespace
}  // namespace kel::inference::remote
