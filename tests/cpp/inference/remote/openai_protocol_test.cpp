/*
 * Checks how a conversation, tools and options become an OpenAI-style request, how replies and
 * stream chunks are read back, and how Azure and the protocol table fit beside it. Most tests take
 * a handler, feed it built values or raw JSON, and compare one compact text of the outcome, so a
 * single string pins member order, left-out members and defaults together. Error tests compare the
 * whole displayed message in the same way, so a change of wording in the handlers shows up here.
 */
#include "inference/remote/openai_protocol.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/json/reader.h"
#include "event_text.h"
#include "inference/remote/azure_protocol.h"
#include "inference/remote/protocol_table.h"

namespace kel::inference::remote {
namespace {

using formats::RemoteProtocol;
using json::Value;

// The arguments come as JSON text and go through the same helper that turns text into stored
// arguments. A call without an id makes the converter supply one.
formats::ToolCall call(std::optional<std::string> id, std::string name, std::string args_json) {
  formats::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = tool_arguments_from_text(args_json);
  return c;
}

TEST(OpenAiProtocol, TokenLimitNameFollowsTheModelFamily) {
  // Case does not matter, and the family is matched at the start of the name, so "xo3" fails.
  // "gpt-4.10" passes because it begins with "gpt-4.1", while "gpt-4" and "gpt-4o" do not, and "o"
  // alone lacks the digit.
  const std::pair<const char*, bool> cases[] = {
      {"GPT-5.4", true}, {"gpt-4.1-mini", true}, {"o3", true},     {"o4-mini", true},
      {"o1", true},      {"gpt-4o", false},      {"gpt-4", false}, {"o", false},
      {"", false},       {"gpt-4.10", true},     {"xo3", false},
  };
  for (const auto& [model, completion] : cases)
    EXPECT_EQ(uses_max_completion_tokens(model), completion) << model;
}

TEST(OpenAiProtocol, BodyMembers) {
  const ProtocolHandler& h = protocol_handler_for(RemoteProtocol::open_ai_compat);
  ProtocolRequest r;
  r.model = "gpt-4o";
  r.conversation.prompt = "hi";
  r.max_tokens = 64;
  // A negative temperature is left out of the body, while 0 is a real setting and is written as
  // 0.0 below.
  r.temperature = -1;
  r.budget_tokens = 500;  // not read by this protocol
  // The members are expected in name order, so a new member has to be written at its sorted place
  // and not at the end.
  EXPECT_EQ(h.build_body(r).text,
            R"({"max_tokens":64,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o"})");
  r.model = "o3";
  r.temperature = 0;
  const std::vector<Value> no_tools;
  // A tool list that is set but empty is still written, together with tool_choice; the first body,
  // with no list set, has neither member.
  r.tools = no_tools;
  r.stream = true;
  EXPECT_EQ(h.build_body(r).text,
            R"({"max_completion_tokens":64,"messages":[{"content":"hi","role":"user"}],)"
            R"("model":"o3","stream":true,"temperature":0.0,"tool_choice":"auto","tools":[]})");
  // JSON has no way to write NaN, so the member is dropped and the body stays readable.
  r.temperature = std::nan("");
  EXPECT_EQ(h.build_body(r).text.find("temperature"), std::string::npos);
  // The first tool already has the function wrapper and passes unchanged; the second is bare and
  // gets wrapped, so both end in the same shape.
  const std::vector<Value> tools = {Value{{"type", "function"}, {"function", {{"name", "f"}}}},
                                    Value{{"name", "g"}}};
  r.tools = tools;
  EXPECT_EQ(
      h.build_body(r).text,
      R"({"max_completion_tokens":64,"messages":[{"content":"hi","role":"user"}],)"
      R"("model":"o3","stream":true,"tool_choice":"auto","tools":[)"
      R"({"function":{"name":"f"},"type":"function"},{"function":{"name":"g"},"type":"function"}]})");
}

TEST(OpenAiProtocol, MessagesFromTheConversation) {
  const ProtocolHandler& h = openai_protocol();
  // The mix covers the special cases: calls with and without an id, an assistant turn with neither
  // text nor calls, and images given as data and as an address.
  std::vector<formats::Message> messages = {
      formats::SystemMessage{"be brief"},
      formats::UserMultimodalMessage{{formats::TextBlock{"look"},
                                      formats::ImageBase64Block{"QUJD", "image/png"},
                                      formats::ImageUrlBlock{"https://x/a.jpg", "high"}}},
      formats::AssistantMessage{
          "", {call("id9", "f", "{\"a\":1}"), call({}, "g", "{}"), call({}, "h", "{}")}},
      formats::AssistantMessage{"", {}},
      formats::AssistantMessage{"sure", {call({}, "f", "{}")}},
      formats::ToolResultMessage{"id9", "42"},
  };
  // Once there are messages, the prompt and the separate image blocks are not sent. The system
  // text still is, placed ahead of the system message that the conversation holds itself.
  auto out = testing::converted(h, messages, "prompt not sent", std::string("sys"),
                                {formats::TextBlock{"not sent"}});
  EXPECT_FALSE(out.system);
  // A made-up id is "call_" and the call's place in its own message, so g and h become call_1 and
  // call_2, and the lone call of a later message is call_0 again. Empty assistant text is left out
  // when there are calls but written as "" when there are none. The image given as data has no
  // detail member.
  EXPECT_EQ(
      testing::values_text(out.messages),
      R"([{"content":"sys","role":"system"},{"content":"be brief","role":"system"},)"
      R"({"content":[{"text":"look","type":"text"},)"
      R"({"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"},)"
      R"({"image_url":{"detail":"high","url":"https://x/a.jpg"},"type":"image_url"}],"role":"user"},)"
      R"({"role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{\"a\":1}","name":"f"},"id":"id9","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"g"},"id":"call_1","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"h"},"id":"call_2","type":"function"}]},)"
      R"({"content":"","role":"assistant"},)"
      R"({"content":"sure","role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{}","name":"f"},"id":"call_0","type":"function"}]},)"
      R"({"content":"42","role":"tool","tool_call_id":"id9"}])");
  // The body writes the conversation itself, with the same members in the same order.
  ProtocolRequest r;
  r.model = "m";
  const std::optional<std::string> system = "sys";
  const std::vector<formats::ContentBlock> images = {formats::TextBlock{"not sent"}};
  r.conversation = {messages, "prompt not sent", optional_view(system), images};
  // The token limit was not set on this request and is still written, as 0.
  EXPECT_EQ(h.build_body(r).text, R"({"max_tokens":0,"messages":)" +
                                      testing::values_text(out.messages) + R"(,"model":"m"})");
}

TEST(ProtocolHandlers, InputTokenEstimateCountsEachTextContent) {
  // Lengths are divided by four and rounded down text by text: 8, 15, 7 and 8 characters give 2 +
  // 3 + 1 + 2 = 8. The 16 characters of the multimodal message are not counted, or the sum would
  // be 12.
  const std::vector<formats::Message> messages = {
      formats::SystemMessage{"abcdefgh"},
      formats::UserMessage{"abcdefghijklmno"},
      formats::AssistantMessage{"abcdefg", {}},
      formats::ToolResultMessage{"id", "abcdefgh"},
      formats::UserMultimodalMessage{{formats::TextBlock{"abcdefghijklmnop"}}},
  };
  // Twelve characters add 3, which takes the first case from 8 to 11. Dividing the joined length
  // instead, 50 characters in all, would give 12.
  const std::optional<std::string> system = "0123456789ab";
  // An image beside the prompt brings the estimate from 2 to 0 in the cases below, since the
  // prompt is then sent as a block in a list and not as a plain text content.
  const std::vector<formats::ContentBlock> image = {formats::ImageUrlBlock{"u"}};
  struct Case {
    RemoteProtocol protocol;
    Conversation conversation;
    std::uint64_t estimate;
  };
  const Case cases[] = {
      {RemoteProtocol::open_ai_compat, {messages, "", optional_view(system), {}}, 11},
      {RemoteProtocol::azure_open_ai, {messages, "", std::nullopt, {}}, 8},
      {RemoteProtocol::open_ai_compat, {{}, "abcdefghij", std::nullopt, {}}, 2},
      {RemoteProtocol::open_ai_compat, {{}, "abcdefghij", std::nullopt, image}, 0},
      {RemoteProtocol::anthropic, {messages, "", optional_view(system), {}}, 3},
      {RemoteProtocol::anthropic, {{}, "abcdefghij", std::nullopt, {}}, 2},
      {RemoteProtocol::anthropic, {{}, "abcdefghij", std::nullopt, image}, 0},
      {RemoteProtocol::google, {messages, "", optional_view(system), {}}, 0},
      {RemoteProtocol::google, {{}, "abcdefghij", std::nullopt, {}}, 0},
  };
  for (const Case& c : cases) {
    ProtocolRequest r;
    r.conversation = c.conversation;
    // The Google body gives an estimate of 0 both for messages and for a prompt.
    EXPECT_EQ(protocol_handler_for(c.protocol).build_body(r).estimated_input_tokens, c.estimate)
        << protocol_display_name(c.protocol) << " " << c.conversation.prompt;
  }
}

TEST(OpenAiProtocol, MessagesFromThePrompt) {
  const ProtocolHandler& h = openai_protocol();
  EXPECT_EQ(testing::values_text(testing::converted(h, {}, "hi", std::nullopt, {}).messages),
            R"([{"content":"hi","role":"user"}])");
  // An empty system text still makes a system message, unlike an absent one. With an image the
  // content becomes a list with the prompt first, and an image address without a detail is sent as
  // "auto".
  EXPECT_EQ(
      testing::values_text(
          testing::converted(h, {}, "hi", std::string(), {formats::ImageUrlBlock{"u"}}).messages),
      R"([{"content":"","role":"system"},{"content":[{"text":"hi","type":"text"},)"
      R"({"image_url":{"detail":"auto","url":"u"},"type":"image_url"}],"role":"user"}])");
}

TEST(OpenAiProtocol, ToolsAndHeaders) {
  const ProtocolHandler& h = openai_protocol();
  // The last tool is not even an object; it is wrapped like the bare one instead of being refused.
  const std::vector<Value> tools = {Value{{"type", "function"}, {"function", {{"name", "f"}}}},
                                    Value{{"name", "g"}}, Value("odd")};
  EXPECT_EQ(testing::values_text(h.build_tools(tools)),
            R"([{"function":{"name":"f"},"type":"function"},)"
            R"({"function":{"name":"g"},"type":"function"},{"function":"odd","type":"function"}])");
  // An empty key still gives an Authorization header, with nothing after "Bearer ".
  EXPECT_EQ(h.headers(""),
            (HeaderList{{"Authorization", "Bearer "}, {"Content-Type", "application/json"}}));
}

TEST(OpenAiProtocol, ResponseDecoding) {
  const ProtocolHandler& h = openai_protocol();
  // The expected text is the content, the tool calls and the counts of prompt, completion and
  // total tokens. Absent usage is "none", but usage that is null or has no readable counts is
  // 0,0,0, and -1 reads as 0. A null message is an empty reply, not an error. Arguments count when
  // they are a text holding an object: "[1]", an object given directly and "not json" all become
  // {}. An entry without a function is skipped, so five entries give four calls, while a null
  // function gives a call with an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})",
       "hi|[]|3,2,5"},
      {R"({"choices":[{"message":{"content":"hi"}},{"message":{"content":"no"}}],"usage":null})",
       "hi|[]|0,0,0"},
      {R"({"choices":[{"message":null}]})", "|[]|none"},
      {R"({"choices":[{"message":{"content":null,"tool_calls":[)"
       R"({"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}},)"
       R"({"function":{"name":"g","arguments":"[1]"}},)"
       R"({"function":{"name":"h","arguments":{"y":2}}},)"
       R"({"type":"function"},)"
       R"({"function":{"arguments":"not json"}}]}}],"usage":{"prompt_tokens":-1}})",
       R"(|[{"arguments":{"x":1},"id":"a","name":"f"},{"arguments":{},"name":"g"},)"
       R"({"arguments":{},"name":"h"},{"arguments":{},"name":""}]|0,0,0)"},
      // Of a repeated key the last one counts, at every level.
      {R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1},)"
       R"("choices":[{"message":{"content":"b","content":"c"},"message":{}}],"usage":[]})",
       "|[]|0,0,0"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f"},"id":"x","id":7,)"
       R"("function":{"arguments":"{\"z\":0}"}}],"tool_calls":[],"tool_calls":[)"
       R"({"function":null,"id":"y"}]}}],"usage":{"total_tokens":2.0,"total_tokens":9}})",
       R"(|[{"arguments":{},"id":"y","name":""}]|0,0,9)"},
  };
  for (const auto& [body, expected] : cases) {
    auto reply = h.parse_response(body);
    ASSERT_TRUE(reply) << body << ": " << reply.error().display();
    // In the first case with repeated keys the later choices list replaces the one with "a", and
    // in it the empty message replaces the one with "c", so the text is empty. The later usage is
    // a list, so the earlier prompt count of 1 is lost too.
    EXPECT_EQ(testing::reply_text(*reply), expected) << body;
  }
  // Choices that are missing, empty or no array give the same error, as does a body that is valid
  // JSON but no object. Just the first choice is tried: the 7 has no message, and the good choice
  // behind it does not help. The reader's own error is passed on behind "parse response: ".
  const std::pair<const char*, const char*> failures[] = {
      {R"({"choices":[]})", "inference failed: empty response"},
      {R"({"choices":{}})", "inference failed: empty response"},
      {R"({"id":"x"})", "inference failed: empty response"},
      {R"(["choices"])", "inference failed: empty response"},
      {R"({"choices":[{"finish_reason":"stop"}]})", "inference failed: no message in choice"},
      {R"({"choices":[7,{"message":{"content":"late"}}]})",
       "inference failed: no message in choice"},
      {"oops", "inference failed: parse response: expected value at line 1 column 1"},
  };
  for (const auto& [body, expected] : failures) {
    auto reply = h.parse_response(body);
    ASSERT_FALSE(reply) << body;
    EXPECT_EQ(reply.error().display(), expected);
  }
}

// A body that is not one JSON value fails with the reader's first error, wherever the members
// the answer is made of stand.
TEST(OpenAiProtocol, UnreadableReplyFailsWithTheReadersError) {
  // The faults are text after the value, 200 arrays left open, a number out of range, a bad
  // escape, a lone surrogate, a trailing comma and an empty body. Several stand in members the
  // answer does not use. In the fourth body the bad escape has to win over the "empty response"
  // that its empty choices would give.
  const std::string bodies[] = {
      R"({"choices":[{"message":{"content":"hi"}}]} x)",
      R"({"choices":[{"message":{"content":"hi"}}],"x":)" + std::string(200, '['),
      R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":1e999}})",
      R"({"id":"\q","choices":[]})",
      R"({"choices":[{"message":{"content":"hi","content":"\ud800"}}])",
      R"({"choices":[{"message":{"content":"hi"}},{"x":[1,]}]})",
      "",
  };
  for (const std::string& body : bodies) {
    // Makes sure that the reader does refuse the body; without this, the comparison below could
    // hold without any error being tested.
    EXPECT_NE(testing::reader_refusal_text(body), "accepted") << body;
    EXPECT_EQ(testing::refusal_text(openai_protocol(), body), testing::reader_refusal_text(body))
        << body;
  }
}

TEST(OpenAiProtocol, StreamChunks) {
  // The end marker and broken JSON both give no events. A missing id is shown as "-", a negative
  // index reads as 0, an empty name still starts a call, and the entry with no function is
  // skipped. When a chunk holds both, text comes before usage.
  const std::pair<const char*, const char*> cases[] = {
      {"[DONE]", ""},
      {"{oops", ""},
      {R"({"choices":[{"delta":{"content":"He"}}]})", "text(He)"},
      {R"({"choices":[{"delta":{"content":""}}]})", ""},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":""}}]}}]})",
       "start(0,c,f)"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\""}}]}}]})",
       "delta(0,{\"a\")"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-3,"function":{"name":"","arguments":"x"}},{"index":1}]}}]})",
       "start(0,-,) delta(0,x)"},
      {R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0}})", ""},
      {R"({"choices":[{"delta":{"content":"!"}}],"usage":{"prompt_tokens":5,"completion_tokens":1}})",
       "text(!) usage(5,1)"},
  };
  for (const auto& [data, expected] : cases) {
    // The event name plays no part in this protocol, so any text does for it.
    EXPECT_EQ(testing::events_text(openai_protocol().parse_stream_chunk("ignored", data)), expected)
        << data;
  }
}

TEST(ProtocolSelection, TableOfProtocols) {
  struct Case {
    RemoteProtocol protocol;
    const char* name;
    const char* path;
    const char* display;
    bool streaming, video;
  };
  // The Google path is empty because its address depends on the model and is built per request.
  // That row also turns the flags round: video without streaming.
  const Case cases[] = {
      {RemoteProtocol::open_ai_compat, "openai", "/v1/chat/completions", "OpenAiCompat", true,
       false},
      {RemoteProtocol::open_ai_responses, "openai", "/v1/chat/completions", "OpenAiResponses", true,
       false},
      {RemoteProtocol::anthropic, "anthropic", "/v1/messages", "Anthropic", true, false},
      {RemoteProtocol::google, "google-gemini", "", "Google", false, true},
      {RemoteProtocol::azure_open_ai, "azure-openai", "/openai/deployments", "AzureOpenAi", true,
       false},
  };
  for (const auto& c : cases) {
    const ProtocolHandler& h = protocol_handler_for(c.protocol);
    EXPECT_EQ(h.name(), c.name);
    EXPECT_EQ(h.chat_path(), c.path);
    EXPECT_EQ(protocol_display_name(c.protocol), c.display);
    EXPECT_EQ(h.supports_streaming(), c.streaming) << c.name;
    EXPECT_EQ(h.supports_video(), c.video) << c.name;
    // Audio is held to the video column, so a protocol that supports one of them without the other
    // needs a column of its own.
    EXPECT_EQ(h.supports_audio(), c.video) << c.name;
  }
  // Comparing addresses shows that both protocols share one handler object, so a change made for
  // one changes the other; they differ in their display names.
  EXPECT_EQ(&protocol_handler_for(RemoteProtocol::open_ai_compat),
            &protocol_handler_for(RemoteProtocol::open_ai_responses));
}

// Each protocol's address of one request; where the key travels in it, the address shown leaves
// the key out.
TEST(ProtocolSelection, EachProtocolAddressesItsRequests) {
  // Every protocol is given the version, but it shows up in the Azure address alone.
  const std::optional<std::string> version("2025-01-01");
  // The space in the model becomes %20 and the slash in the key %2F, so neither can change the
  // address's structure. A null third member means that the shown address equals the real one.
  const std::tuple<RemoteProtocol, const char*, const char*> cases[] = {
      {RemoteProtocol::open_ai_compat, "http://h/v1/chat/completions", nullptr},
      {RemoteProtocol::open_ai_responses, "http://h/v1/chat/completions", nullptr},
      {RemoteProtocol::anthropic, "http://h/v1/messages", nullptr},
      {RemoteProtocol::azure_open_ai,
       "http://h/openai/deployments/m%201/chat/completions?api-version=2025-01-01", nullptr},
      {RemoteProtocol::google, "http://h/v1beta/models/m%201:generateContent?key=s%2Fk",
       "http://h/v1beta/models/m%201:generateContent?key="},
  };
  for (const auto& [protocol, url, shown] : cases) {
    const RequestAddress address =
        protocol_handler_for(protocol).request_address("http://h", "m 1", "s/k", version);
    EXPECT_EQ(address.url, url) << protocol_display_name(protocol);
    EXPECT_EQ(address.display(), shown != nullptr ? shown : url) << protocol_display_name(protocol);
  }
}

TEST(AzureProtocol, AddressHeadersAndOpenAiBody) {
  // Trailing slashes of the endpoint are dropped, however many there are, and 2024-10-21 stands in
  // when no version is given. The slash in "my dep/x" is escaped so that the deployment stays one
  // path segment.
  const std::tuple<const char*, const char*, std::optional<std::string>, const char*> cases[] = {
      {"https://r.openai.azure.com", "gpt-5", std::nullopt,
       "https://r.openai.azure.com/openai/deployments/gpt-5/chat/"
       "completions?api-version=2024-10-21"},
      {"https://r.openai.azure.com///", "gpt-5", std::string("2025-01-01"),
       "https://r.openai.azure.com/openai/deployments/gpt-5/chat/"
       "completions?api-version=2025-01-01"},
      {"https://r", "my dep/x", std::nullopt,
       "https://r/openai/deployments/my%20dep%2Fx/chat/completions?api-version=2024-10-21"},
  };
  for (const auto& [endpoint, deployment, version, expected] : cases) {
    EXPECT_EQ(azure_chat_url(endpoint, deployment, version), expected);
  }
  const ProtocolHandler& h = azure_protocol();
  // The key goes bare into its own header, without the "Bearer " that the OpenAI handler puts
  // before it.
  EXPECT_EQ(h.headers("k"), (HeaderList{{"api-key", "k"}, {"Content-Type", "application/json"}}));
  ProtocolRequest r;
  // The token limit's name is chosen from this text as for OpenAI: it begins with "gpt-5", so the
  // body has max_completion_tokens. A deployment name without such a start would get max_tokens.
  r.model = "gpt-5-deploy";
  r.max_tokens = 8;
  // A request with neither messages nor prompt still sends one user message, with empty content.
  EXPECT_EQ(h.build_body(r).text,
            R"({"max_completion_tokens":8,"messages":[{"content":"","role":"user"}],)"
            R"("model":"gpt-5-deploy"})");
}

}  // namespace
}  // namespace kel::inference::remote
