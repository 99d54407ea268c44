/*
 * Pins down the Gemini protocol handler: the request address, the conversation and body it writes,
 * and the replies it reads. Exact JSON text is compared, so member order and omitted members
 * count. The model and the key belong to the address and not to the body or headers, which is why
 * a second address without the key exists for display. Unlike the Anthropic handler, it writes the
 * same body whether or not thinking, streaming and caching are asked for.
 */
#include "inference/remote/gemini_protocol.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "event_text.h"

namespace kel::inference::remote {
namespace {

using json::Value;

TEST(GeminiProtocol, AddressKeepsTheKeyOutOfWhatIsShown) {
  // Trailing slashes of the endpoint are trimmed, however many. The model is percent-encoded to
  // remain one path segment, so "a/b c" becomes a%2Fb%20c, and the key is encoded so that its &
  // and # cannot start another parameter or a fragment.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"https://g.example", "gemini-2.5-pro", "AIzaKEY",
       "https://g.example/v1beta/models/gemini-2.5-pro:generateContent?key=AIzaKEY"},
      {"https://g.example//", "gemini-2.5-pro", "k",
       "https://g.example/v1beta/models/gemini-2.5-pro:generateContent?key=k"},
      {"https://g.example", "a/b c", "k&x=1#",
       "https://g.example/v1beta/models/a%2Fb%20c:generateContent?key=k%26x%3D1%23"},
  };
  for (const auto& [endpoint, model, key, expected] : cases) {
    EXPECT_EQ(gemini_generate_content_url(endpoint, model, key), expected);
    // The shown address is the real one cut off right after "?key=", so it stays recognisable
    // while holding nothing of the key.
    const std::string shown = gemini_display_url(endpoint, model);
    EXPECT_TRUE(std::string_view(expected).starts_with(shown));
    EXPECT_TRUE(shown.ends_with("?key=")) << shown;
  }
  // The key handed in is left out of the headers because the address already carries it.
  EXPECT_EQ(gemini_protocol().headers("secret"),
            (HeaderList{{"Content-Type", "application/json"}}));
}

TEST(GeminiProtocol, ImageMediaTypeFromTheUrlEnding) {
  // The ending is matched without regard to case and must include the dot, so "png" alone falls
  // back to image/jpeg. The query is not stripped first, which makes a.png?w=1 a JPEG too, and
  // .gif takes the same fallback.
  const std::pair<const char*, const char*> cases[] = {
      {"https://x/A.PNG", "image/png"},  {"https://x/a.png?w=1", "image/jpeg"},
      {"https://x/a.gif", "image/jpeg"}, {"png", "image/jpeg"},
      {"a.webp", "image/webp"},          {"a.heic", "image/heic"},
      {"a.HEIF", "image/heif"},          {"", "image/jpeg"},
  };
  for (const auto& [url, type] : cases) EXPECT_EQ(gemini_image_media_type(url), type) << url;
}

TEST(GeminiProtocol, ContentsOfTheConversation) {
  const ProtocolHandler& h = gemini_protocol();
  formats::ToolCall call;
  // Calls are written without their id; a result refers to its call by function name, as the "f"
  // of the tool result below shows.
  call.id = "not sent";
  call.name = "f";
  call.arguments["a"] = 1u;
  const std::vector<formats::Message> messages = {
      formats::SystemMessage{"A"},
      formats::UserMessage{"hi"},
      formats::AssistantMessage{"", {}},
      formats::AssistantMessage{"ok", {call}},
      formats::ToolResultMessage{"f", "42"},
      formats::UserMultimodalMessage{{formats::VideoPathBlock{"C:\\clips\\a.mp4", {}, {}},
                                      formats::AudioUrlBlock{"https://x/a.mp3", {}},
                                      formats::ImageUrlBlock{"https://x/p.PNG"},
                                      formats::AudioBase64Block{"QQ", "audio/ogg", {}}}},
  };
  auto out = testing::converted(h, messages, "unused", std::string("S"), {});
  EXPECT_EQ(out.system, "S\n\nA");
  EXPECT_EQ(
      testing::values_text(out.messages),
      R"([{"parts":[{"text":"hi"}],"role":"user"},{"parts":[],"role":"model"},)"
      R"({"parts":[{"text":"ok"},{"functionCall":{"args":{"a":1},"name":"f"}}],"role":"model"},)"
      R"({"parts":[{"functionResponse":{"name":"f","response":{"content":"42"}}}],"role":"tool"},)"
      R"({"parts":[{"fileData":{"fileUri":"file://C:\\clips\\a.mp4","mimeType":"video/mp4"}},)"
      R"({"fileData":{"fileUri":"https://x/a.mp3","mimeType":"audio/wav"}},)"
      R"({"fileData":{"fileUri":"https://x/p.PNG","mimeType":"image/png"}},)"
      R"({"inlineData":{"data":"QQ","mimeType":"audio/ogg"}}],"role":"user"}])");
  // The body writes the conversation itself, with the same members in the same order.
  ProtocolRequest r;
  // Kept in a named variable because the request holds a view of the text, which must outlive the
  // build_body call.
  const std::optional<std::string> system = "S";
  r.conversation = {messages, "unused", optional_view(system), {}};
  EXPECT_EQ(h.build_body(r).text, R"({"contents":)" + testing::values_text(out.messages) +
                                      R"(,"generationConfig":{"maxOutputTokens":0},)"
                                      R"("systemInstruction":{"parts":[{"text":"S\n\nA"}]}})");
  EXPECT_EQ(testing::values_text(testing::converted(h, {}, "p", std::nullopt, {}).messages),
            R"([{"parts":[{"text":"p"}],"role":"user"}])");
}

TEST(GeminiProtocol, BodyIgnoresThinkingAndStream) {
  const ProtocolHandler& h = gemini_protocol();
  ProtocolRequest r;
  r.model = "not in body";
  // A user message with no blocks still produces a turn, with empty parts.
  const std::vector<formats::Message> messages = {formats::UserMultimodalMessage{{}},
                                                  formats::SystemMessage{"S"}};
  r.conversation.messages = messages;
  r.max_tokens = 100;
  r.temperature = 0.5;
  // The second tool has no name and is left out, so its non-string description does no harm.
  const std::vector<Value> tools = {
      Value{{"function", {{"name", "f"}, {"parameters", {{"type", "object"}}}}}},
      Value{{"description", 3}}};
  EXPECT_EQ(testing::values_text(h.build_tools(tools)),
            R"([{"description":"","name":"f","parameters":{"type":"object"}}])");
  r.tools = tools;
  const std::string expected =
      R"({"contents":[{"parts":[],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":100,"temperature":0.5},)"
      R"("systemInstruction":{"parts":[{"text":"S"}]},)"
      R"("toolConfig":{"functionCallingConfig":{"mode":"AUTO"}},)"
      R"("tools":[{"functionDeclarations":[{"description":"","name":"f","parameters":{"type":"object"}}]}]})";
  EXPECT_EQ(h.build_body(r).text, expected);
  // The budget of 9000 exceeds the limit of 100, yet maxOutputTokens stays 100 and the temperature
  // is still sent.
  r.budget_tokens = 9000;
  r.stream = true;
  r.cache_control = true;
  EXPECT_EQ(h.build_body(r).text, expected);
  // With neither messages nor a prompt there is still one user turn, holding an empty text. A
  // negative temperature is omitted, and an empty tool list is written, together with toolConfig.
  ProtocolRequest bare;
  bare.temperature = -1;
  const std::vector<Value> no_tools;
  bare.tools = no_tools;
  EXPECT_EQ(
      h.build_body(bare).text,
      R"({"contents":[{"parts":[{"text":""}],"role":"user"}],"generationConfig":{"maxOutputTokens":0},)"
      R"("toolConfig":{"functionCallingConfig":{"mode":"AUTO"}},"tools":[{"functionDeclarations":[]}]})");
}

TEST(GeminiProtocol, ResponseDecoding) {
  const ProtocolHandler& h = gemini_protocol();
  // Texts of several parts are joined by a newline, and just the first candidate counts, even when
  // it is not an object. The total is taken from the reply and not summed: 3 and 0 come with 10,
  // and a missing total reads as 0. Both spellings of a call are accepted, with "args" or
  // "arguments". One with an empty name is dropped, and arguments that are not an object become
  // {}.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}},{"content":{"parts":[{"text":"z"}]}}],)"
       R"("usageMetadata":{"promptTokenCount":3,"totalTokenCount":10}})",
       "a\nb|[]|3,0,10"},
      {R"({"candidates":[{"content":{"parts":[{"text":"t","functionCall":{"name":"f","args":{"x":1}}},)"
       R"({"function_call":{"name":"g","arguments":{"y":2}}},{"functionCall":{"name":"","args":{}}},)"
       R"({"functionCall":{"name":"h","args":"str"}}]}}]})",
       R"(t|[{"arguments":{"x":1},"name":"f"},{"arguments":{"y":2},"name":"g"},{"arguments":{},"name":"h"}]|none)"},
      {R"({"candidates":[]})", "|[]|none"},
      {R"({"promptFeedback":{}})", "|[]|none"},
      // Of a repeated key the last counts; a "functionCall" that is no object hides
      // "function_call".
      {R"({"usageMetadata":null,"candidates":[{"content":{"parts":[{"text":"lost"}]}}],)"
       R"("candidates":[{"content":{"parts":[{"text":"lost"}]},"content":{"parts":[{"text":"x"}],)"
       R"("parts":[{"text":7,"functionCall":{"args":{"a":1},"name":"f","args":null}},)"
       R"({"function_call":{"name":"g"},"functionCall":"str"},{"text":"y","text":"z"},)"
       R"({"function_call":{"arguments":[1],"name":"h"}}]}}]})",
       R"(z|[{"arguments":{},"name":"f"},{"arguments":{},"name":"h"}]|0,0,0)"},
      {R"({"candidates":[{"content":"none"}],"usageMetadata":{"candidatesTokenCount":2},)"
       R"("usageMetadata":{"promptTokenCount":1}})",
       "|[]|1,0,0"},
      {R"({"candidates":[7,{"content":{"parts":[{"text":"second"}]}}]})", "|[]|none"},
      {R"(["candidates"])", "|[]|none"},
  };
  for (const auto& [body, expected] : cases) {
    auto reply = h.parse_response(body);
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ(testing::reply_text(*reply), expected) << body;
  }
  EXPECT_FALSE(h.parse_response("[1,"));
  // Stream data gives no events, in line with a body that ignores the stream flag.
  EXPECT_EQ(testing::events_text(h.parse_stream_chunk("message", R"({"text":"x"})")), "");
}

TEST(GeminiProtocol, UnreadableReplyFailsWithTheReadersError) {
  // The faults sit in trailing text, unknown members, overwritten strings, call arguments and
  // overly deep nesting, where a decoder that picks out members could miss them.
  const std::string bodies[] = {
      R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]} x)",
      R"({"candidates":[],"x":)" + std::string(200, '['),
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":)" +
          std::string(200, '[') + "}}]}}]}",
      R"({"candidates":[],"usageMetadata":{"promptTokenCount":1e999}})",
      R"({"id":"\q","candidates":[]})",
      R"({"candidates":[{"content":{"parts":[{"text":"hi","text":"\ud800"}]}}]})",
      R"({"candidates":[{"content":{}},{"x":[1,]}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{"a":1,}}}]}}]})",
      "",
  };
  for (const std::string& body : bodies) {
    // Makes sure the reader really refuses the text, so that the comparison below is between two
    // errors.
    EXPECT_NE(testing::reader_refusal_text(body), "accepted") << body;
    EXPECT_EQ(testing::refusal_text(gemini_protocol(), body), testing::reader_refusal_text(body))
        << body;
  }
}

}  // namespace
}  // namespace kel::inference::remote
