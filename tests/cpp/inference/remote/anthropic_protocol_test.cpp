/*
 * Pins down how the Anthropic protocol handler turns a conversation into a request body and reads
 * whole replies and stream events back. Requests are compared as exact JSON text, so member order,
 * defaults and omitted members are part of what is checked. Replies and events go through the
 * one-line forms of event_text.h, which lets most cases be table rows. Malformed replies are also
 * compared with the generic JSON reader, whose error text the handler has to reproduce.
 */
#include "inference/remote/anthropic_protocol.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/json/reader.h"
#include "event_text.h"

namespace kel::inference::remote {
namespace {

using json::Value;

// A call without an id makes the handler supply one; the single argument shows that inputs are
// carried over.
formats::ToolCall call(std::optional<std::string> id, std::string name) {
  formats::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments["q"] = "x";
  return c;
}

TEST(AnthropicProtocol, SystemTextAndMessages) {
  const ProtocolHandler& h = anthropic_protocol();
  // System messages stand both first and in the middle, because both have to leave the message
  // list and join the system text in order.
  const std::vector<formats::Message> messages = {
      formats::SystemMessage{"A"},
      formats::UserMessage{"hi"},
      formats::AssistantMessage{"", {}},
      formats::AssistantMessage{"ok", {call({}, "f"), call("given", "g"), call({}, "h")}},
      formats::SystemMessage{"B"},
      formats::ToolResultMessage{"given", "42"},
      formats::UserMultimodalMessage{{formats::ImageBase64Block{"QUJD", "image/png"},
                                      formats::ImageUrlBlock{"https://x/a.png", "low"}}},
  };
  // The separately given system text comes first, and parts are joined by a blank line. An empty
  // given text counts as none: it yields "A\n\nB", without leading newlines.
  const std::tuple<std::optional<std::string>, std::optional<std::string>> systems[] = {
      {std::string("S"), std::string("S\n\nA\n\nB")},
      {std::string(""), std::string("A\n\nB")},
      {std::nullopt, std::string("A\n\nB")},
  };
  for (const auto& [given, expected] : systems) {
    EXPECT_EQ(testing::converted(h, messages, "unused", optional_view(given), {}).system, expected);
  }
  // Supplied ids use the call's position among the message's calls: the third call becomes toolu_2
  // although the second brought its own id. An assistant message with no text and no calls still
  // gets one empty text block, tool results go out as a user turn, and the image's "low" detail is
  // dropped. The prompt is ignored because there are messages.
  EXPECT_EQ(
      testing::values_text(testing::converted(h, messages, "unused", std::nullopt, {}).messages),
      R"([{"content":"hi","role":"user"},)"
      R"({"content":[{"text":"","type":"text"}],"role":"assistant"},)"
      R"({"content":[{"text":"ok","type":"text"},)"
      R"({"id":"toolu_0","input":{"q":"x"},"name":"f","type":"tool_use"},)"
      R"({"id":"given","input":{"q":"x"},"name":"g","type":"tool_use"},)"
      R"({"id":"toolu_2","input":{"q":"x"},"name":"h","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"42","tool_use_id":"given","type":"tool_result"}],"role":"user"},)"
      R"({"content":[{"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"},)"
      R"({"source":{"type":"url","url":"https://x/a.png"},"type":"image"}],"role":"user"}])");
  // The body writes the conversation itself, with the same members in the same order.
  ProtocolRequest r;
  r.model = "m";
  r.conversation.messages = messages;
  EXPECT_EQ(h.build_body(r).text,
            R"({"max_tokens":0,"messages":)" +
                testing::values_text(
                    testing::converted(h, messages, "unused", std::nullopt, {}).messages) +
                R"(,"model":"m","system":"A\n\nB"})");
  // Without messages the prompt becomes the single user turn: a plain string alone, or a list of
  // blocks with the text first when images come along.
  EXPECT_FALSE(testing::converted(h, {}, "p", std::nullopt, {}).system);
  EXPECT_EQ(testing::values_text(testing::converted(h, {}, "p", std::nullopt, {}).messages),
            R"([{"content":"p","role":"user"}])");
  EXPECT_EQ(
      testing::values_text(testing::converted(h, {}, "p", std::nullopt,
                                              {formats::ImageBase64Block{"D", "image/gif"}})
                               .messages),
      R"([{"content":[{"text":"p","type":"text"},)"
      R"({"source":{"data":"D","media_type":"image/gif","type":"base64"},"type":"image"}],"role":"user"}])");
}

TEST(AnthropicProtocol, Body) {
  const ProtocolHandler& h = anthropic_protocol();
  ProtocolRequest r;
  r.model = "claude";
  r.max_tokens = 16000;
  r.temperature = 0.7;
  r.budget_tokens = 8000;
  const std::vector<formats::Message> system_s = {formats::SystemMessage{"S"}};
  r.conversation.messages = system_s;
  r.cache_control = true;
  // Three shapes of tool: wrapped in "function", flat, and without a name. The last is left out, a
  // missing description becomes "", and missing parameters become an object schema with no
  // members.
  const std::vector<Value> tools = {
      Value{{"function", {{"name", "f"}}}},
      Value{{"name", "g"},
            {"description", "d"},
            {"parameters", {{"type", "object"}, {"required", Value::array()}}}},
      Value{{"description", "nameless"}}};
  EXPECT_EQ(testing::values_text(h.build_tools(tools)),
            R"([{"description":"","input_schema":{"type":"object"},"name":"f"},)"
            R"({"description":"d","input_schema":{"required":[],"type":"object"},"name":"g"}])");
  r.tools = tools;
  r.stream = true;
  // With a thinking budget set, the temperature of 0.7 is not sent. Caching turns the system text
  // into a block that carries the mark, and of the two tools just the last one is marked. The
  // budget of 8000 is below 16000, so max_tokens stays as given.
  EXPECT_EQ(
      h.build_body(r).text,
      R"({"max_tokens":16000,"messages":[],"model":"claude",)"
      R"("stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],)"
      R"("thinking":{"budget_tokens":8000,"type":"enabled"},"tool_choice":{"type":"auto"},)"
      R"("tools":[{"description":"","input_schema":{"type":"object"},"name":"f"},)"
      R"({"cache_control":{"type":"ephemeral"},"description":"d",)"
      R"("input_schema":{"required":[],"type":"object"},"name":"g"}]})");
  ProtocolRequest plain;
  plain.model = "claude";
  plain.max_tokens = 10;
  // Zero is a real temperature and is sent as 0.0, whereas the -1 used further down means unset
  // and is omitted.
  plain.temperature = 0;
  const std::vector<formats::Message> empty_system = {formats::SystemMessage{""}};
  plain.conversation.messages = empty_system;
  // An empty list differs from no list: it still writes "tools":[] and tool_choice, and both
  // disappear once the optional is reset.
  const std::vector<Value> no_tools;
  plain.tools = no_tools;
  plain.cache_control = true;
  EXPECT_EQ(h.build_body(plain).text,
            R"({"max_tokens":10,"messages":[],"model":"claude",)"
            R"("system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}],)"
            R"("temperature":0.0,"tool_choice":{"type":"auto"},"tools":[]})");
  plain.cache_control = false;
  plain.temperature = -1;
  plain.tools.reset();
  EXPECT_EQ(h.build_body(plain).text,
            R"({"max_tokens":10,"messages":[],"model":"claude","system":""})");
}

TEST(AnthropicProtocol, ThinkingBudgetAtOrAboveTheLimitLeavesTheAnswerRoom) {
  const ProtocolHandler& h = anthropic_protocol();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A budget below the limit leaves it alone: 4096 with 1024 stays 4096. From equality upwards the
  // two are added, so 4096 and 4096 give 8192, and 1024 and 8000 give 9024. The last row would
  // overflow, so the sum stops at the largest value.
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
      {4096, 0, 4096}, {4096, 1024, 4096}, {4096, 4096, 8192}, {1024, 8000, 9024}, {10, kMax, kMax},
  };
  for (const auto& [max_tokens, budget, sent] : cases) {
    ProtocolRequest r;
    r.max_tokens = max_tokens;
    r.budget_tokens = budget;
    // Read back as an unsigned 64-bit integer so that the largest value is compared exactly.
    EXPECT_EQ(json::parse_value(h.build_body(r).text).value()["max_tokens"].get<std::uint64_t>(),
              sent)
        << max_tokens << " " << budget;
  }
}

TEST(AnthropicProtocol, ResponseDecoding) {
  const ProtocolHandler& h = anthropic_protocol();
  // Text blocks are joined with nothing between them, and the total is input plus output. Thinking
  // stands in for the text when the reply has neither text nor a tool call, so "hmm" disappears
  // once a call is present. A call with no name or no "input" member is dropped, but an input that
  // is present and not an object, null included, keeps the call with empty arguments. A null usage
  // counts as 0,0,0, while a missing one gives none.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"usage":{"input_tokens":10}})",
       "ab|[]|10,0,10"},
      {R"({"content":[{"type":"thinking","thinking":"hmm"}]})", "hmm|[]|none"},
      {R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"tool_use","name":"f","input":"str"}]})",
       R"(|[{"arguments":{},"name":"f"}]|none)"},
      {R"({"content":[{"type":"tool_use","id":"t1","name":"f","input":{"a":[1]}},{"type":"tool_use","name":"g"},)"
       R"({"type":"tool_use","input":{}},{"text":"untyped"},{"type":"image"}],"usage":{"input_tokens":1,"output_tokens":2}})",
       R"(|[{"arguments":{"a":[1]},"id":"t1","name":"f"}]|1,2,3)"},
      {R"({"content":"not blocks"})", "|[]|none"},
      // Members in any order; of a repeated key the last counts, also for "content" itself.
      {R"({"usage":null,"content":[{"text":"a","type":"text"}]})", "a|[]|0,0,0"},
      {R"({"content":[{"type":"text","text":"lost"}],"content":[{"type":"image","type":"text",)"
       R"("text":"x","text":"y"},{"name":"f","input":{"a":1},"type":"tool_use","name":"g",)"
       R"("input":[2]}],"usage":{"input_tokens":1},"usage":{"output_tokens":2}})",
       R"(y|[{"arguments":{},"name":"g"}]|0,2,2)"},
      {R"({"content":[{"type":"tool_use","name":"f","input":null},{"type":"text","text":7}]})",
       R"(|[{"arguments":{},"name":"f"}]|none)"},
      {R"([{"content":[{"type":"text","text":"not an object"}]}])", "|[]|none"},
  };
  for (const auto& [body, expected] : cases) {
    auto reply = h.parse_response(body);
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ(testing::reply_text(*reply), expected) << body;
  }
  auto bad = h.parse_response("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "inference failed: parse response: EOF while parsing an object at line 1 column 1");
}

TEST(AnthropicProtocol, UnreadableReplyFailsWithTheReadersError) {
  // Most of these break in a place a decoder could skip: after the closing brace, in an unknown
  // member, in an overwritten value, or in nesting beyond the reader's limit. Reading just the
  // needed members must not let them pass.
  const std::string bodies[] = {
      R"({"content":[{"type":"text","text":"hi"}]} x)",
      R"({"content":[{"type":"text","text":"hi"}],"x":)" + std::string(200, '['),
      R"({"content":[{"type":"tool_use","name":"f","input":{"a":)" + std::string(200, '[') + "}}]}",
      R"({"content":[],"usage":{"input_tokens":1e999}})",
      R"({"id":"\q","content":[]})",
      R"({"content":[{"type":"text","text":"hi","text":"\ud800"}]})",
      R"({"content":[{"type":"text"},{"x":[1,]}]})",
      R"({"content":[{"type":"tool_use","name":"f","input":{"a":1,}}]})",
      "",
  };
  for (const std::string& body : bodies) {
    // Checked first, because two results of "accepted" would otherwise compare equal and prove
    // nothing.
    EXPECT_NE(testing::reader_refusal_text(body), "accepted") << body;
    EXPECT_EQ(testing::refusal_text(anthropic_protocol(), body), testing::reader_refusal_text(body))
        << body;
  }
}

TEST(AnthropicProtocol, StreamEvents) {
  // The event name decides what is read, so a usage under "ping" gives nothing. Counts that are
  // both zero produce no event, and a missing index reads as 0. Partial JSON is passed on as it
  // arrives, since a fragment such as {"a cannot be parsed alone. Data that is not JSON yields no
  // events here, not an error.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"message_start", R"({"message":{"usage":{"input_tokens":0,"output_tokens":0}}})", ""},
      {"message_start", R"({"message":{"usage":{"input_tokens":12,"output_tokens":1}}})",
       "usage(12,1)"},
      {"message_delta", R"({"usage":{"output_tokens":5}})", "usage(0,5)"},
      {"message_delta", R"({"delta":{}})", ""},
      {"content_block_start",
       R"({"index":1,"content_block":{"type":"tool_use","id":"tu","name":"f"}})", "start(1,tu,f)"},
      {"content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})", ""},
      {"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"Hi"}})",
       "text(Hi)"},
      {"content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"{\"a"}})",
       "delta(0,{\"a)"},
      {"content_block_delta", R"({"index":2,"delta":{"type":"thinking_delta","thinking":"x"}})",
       ""},
      {"content_block_delta", "not json", ""},
      {"ping", R"({"usage":{"output_tokens":5}})", ""},
      {"message", R"({"usage":{"output_tokens":5}})", ""},
  };
  for (const auto& [event, data, expected] : cases) {
    EXPECT_EQ(testing::events_text(anthropic_protocol().parse_stream_chunk(event, data)), expected)
        << event << " " << data;
  }
}

TEST(AnthropicProtocol, Headers) {
  // The key goes out bare in x-api-key, with no "Bearer" prefix.
  EXPECT_EQ(anthropic_protocol().headers("k"),
            (HeaderList{{"x-api-key", "k"},
                        {"anthropic-version", "2023-06-01"},
                        {"anthropic-beta", "prompt-caching-2024-07-31"},
                        {"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace kel::inference::remote
