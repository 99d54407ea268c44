/*
 * Checks how chat messages, content blocks, tool calls and generate requests are read from JSON
 * and written back. Most tests are tables pairing an input with one expected string, either "ok "
 * and the compact rewritten text or "error " and the exact message, so error wording is pinned as
 * firmly as data. Tool calls and position-numbered tags are exercised by wrapping a fragment in a
 * message, because the surrounding reader affects the outcome. The last test reads a whole request
 * and inspects its parts.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/writer.h"
#include "formats/inference_request.h"
#include "formats/message.h"
#include "inference_read_cases.h"

namespace kel::formats::testing {
namespace {

TEST(MessageJson, RolesFormsAndMessages) {
  // The tag may stand anywhere in an object but must come first in an array. Lengths in errors
  // leave the tag out: ["tool_result","c1"] is length 1 of 2. Members that the chosen role does
  // not have are ignored, even badly typed ones, as with tool_calls on a user message. For an
  // assistant, content and tool_calls may be missing and get empty defaults, but an explicit null
  // is an error.
  const Case cases[] = {
      {R"({"role":"user","content":"hi"})", R"(ok {"role":"user","content":"hi"})"},
      {R"({"content":"hi","role":"user"})", R"(ok {"role":"user","content":"hi"})"},
      {R"(["user","hi"])", R"(ok {"role":"user","content":"hi"})"},
      {R"({"role":"user","content":"hi","tool_calls":5})", R"(ok {"role":"user","content":"hi"})"},
      {R"({"role":"assistant"})", R"(ok {"role":"assistant","content":"","tool_calls":[]})"},
      {R"(["assistant"])", R"(ok {"role":"assistant","content":"","tool_calls":[]})"},
      {R"({"role":"assistant","content":null})", "error invalid type: null, expected a string"},
      {R"({"role":"assistant","tool_calls":null})",
       "error invalid type: null, expected a sequence"},
      {R"({"role":"tool_result"})", "error missing field `tool_use_id`"},
      {R"({"role":"tool_result","tool_use_id":"c1"})", "error missing field `content`"},
      {R"(["tool_result","c1"])",
       "error invalid length 1, expected struct variant Message::ToolResult with 2 elements"},
      {R"(["tool_result","c1","r","x"])",
       "error invalid length 3, expected 2 elements in sequence"},
      {R"(["system"])",
       "error invalid length 0, expected struct variant Message::System with 1 element"},
      {R"(["system","a","b"])", "error invalid length 2, expected 1 element in sequence"},
      {R"({"role":"User","content":"hi"})",
       "error unknown variant `User`, expected one of `system`, `user`, `user_multimodal`, "
       "`assistant`, "
       "`tool_result`"},
      {R"({"role":1})", "error invalid type: integer `1`, expected variant identifier"},
      {"[]", "error missing field `role`"},
      {"{}", "error missing field `role`"},
      {R"("hi")", "error invalid type: string \"hi\", expected internally tagged enum Message"},
  };
  expect_cases(from_value<Message>, cases);
}

TEST(ToolCallJson, ReadInsideAssistantMessages) {
  // Places the fragment as the only element of an assistant's tool_calls. Errors from inside the
  // call come out without any added context, so the table can state them directly.
  auto assistant = [](std::string_view call) {
    return from_value<Message>(R"({"role":"assistant","tool_calls":[)" + std::string(call) + "]}");
  };
  // No id is written here: a missing id and a null one read the same, and both are left out on
  // output.
  const std::string ok_search =
      R"(ok {"role":"assistant","content":"","tool_calls":[{"name":"search","arguments":{}}]})";
  // In array form the id may be null but its slot must be there. The empty array reports length 1,
  // just like ["c1"]: a missing id is tolerated, so the number is the index of name, the first
  // element whose absence is an error.
  const Case cases[] = {
      {R"({"name":"search","arguments":{}})", ok_search},
      {R"({"id":null,"name":"search","arguments":{}})", ok_search},
      {R"({"name":"search"})", "error missing field `arguments`"},
      {R"({"arguments":{}})", "error missing field `name`"},
      {R"({"name":"search","arguments":[]})", "error invalid type: sequence, expected a map"},
      {R"({"name":"search","arguments":null})", "error invalid type: null, expected a map"},
      {"[]", "error invalid length 1, expected struct ToolCall with 3 elements"},
      {R"(["c1"])", "error invalid length 1, expected struct ToolCall with 3 elements"},
      {R"(["c1","search"])", "error invalid length 2, expected struct ToolCall with 3 elements"},
      {R"(["c1","search",{},1])", "error invalid length 4, expected 3 elements in sequence"},
      {R"([null,"search",{"q":"x"}])",
       R"(ok {"role":"assistant","content":"","tool_calls":[{"name":"search","arguments":{"q":"x"}}]})"},
      {"5", "error invalid type: integer `5`, expected struct ToolCall"},
  };
  for (const Case& c : cases) EXPECT_EQ(assistant(c.input), c.expected) << c.input;
}

TEST(ToolCallJson, WrittenAsValuesWithSortedKeys) {
  // The arguments are given as q then limit but come out sorted, as do the keys of the call
  // itself.
  ToolCall call{std::nullopt, "search", {{"q", json::Value("x")}, {"limit", json::Value(5u)}}};
  EXPECT_EQ(json::to_compact(tool_call_to_value(call)),
            R"({"arguments":{"limit":5,"q":"x"},"name":"search"})");
  // An empty id is still an id and is written. Only nullopt removes the key.
  call.id = "";
  EXPECT_EQ(json::to_compact(tool_call_to_value(call)),
            R"({"arguments":{"limit":5,"q":"x"},"id":"","name":"search"})");
  EXPECT_EQ(json::to_compact(tool_calls_to_value({})), "[]");
}

TEST(ContentBlockJson, VariantsFieldsAndDefaults) {
  // detail becomes "auto" only when it is missing; an empty string is kept and null is refused.
  // fps and max_frames work differently: missing or null, they are written as null, so
  // ["video_base64","d","m"] is accepted although the error text speaks of 4 elements. Number
  // types are strict in one direction: fps takes the integer 2 and writes 2.0, but sample_rate
  // refuses 16000.0. The limits are those of 32 bits: 4294967295 is accepted and 4294967296, one
  // more, is not.
  const Case cases[] = {
      {R"({"type":"image_url","url":"u"})", R"(ok {"type":"image_url","url":"u","detail":"auto"})"},
      {R"(["image_url","u"])", R"(ok {"type":"image_url","url":"u","detail":"auto"})"},
      {R"({"type":"image_url","url":"u","detail":""})",
       R"(ok {"type":"image_url","url":"u","detail":""})"},
      {R"({"type":"image_url","url":"u","detail":null})",
       "error invalid type: null, expected a string"},
      {R"({"type":"text","text":"t","url":"u","cache_control":{}})",
       R"(ok {"type":"text","text":"t"})"},
      {R"({"type":"Text","text":"t"})",
       "error unknown variant `Text`, expected one of `text`, `image_base64`, `image_url`, "
       "`video_path`, "
       "`video_url`, `video_base64`, `audio_path`, `audio_url`, `audio_base64`"},
      {R"({"text":"t"})", "error missing field `type`"},
      {"[]", "error missing field `type`"},
      {R"({"type":"image_base64"})", "error missing field `data`"},
      {R"({"type":"image_base64","data":"d"})", "error missing field `media_type`"},
      {R"(["text"])",
       "error invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
      {R"(["text","a","b"])", "error invalid length 2, expected 1 element in sequence"},
      {R"(["video_base64","d"])",
       "error invalid length 1, expected struct variant ContentBlock::VideoBase64 with 4 elements"},
      {R"(["video_base64","d","m"])",
       R"(ok {"type":"video_base64","data":"d","media_type":"m","fps":null,"max_frames":null})"},
      {R"(["video_base64","d","m",1,2,3])",
       "error invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"video_url","url":"u","fps":2,"max_frames":null})",
       R"(ok {"type":"video_url","url":"u","fps":2.0,"max_frames":null})"},
      {R"({"type":"video_url","url":"u","fps":true})",
       "error invalid type: boolean `true`, expected f32"},
      {R"({"type":"audio_url","url":"u","sample_rate":16000})",
       R"(ok {"type":"audio_url","url":"u","sample_rate":16000})"},
      {R"({"type":"audio_url","url":"u","sample_rate":16000.0})",
       "error invalid type: floating point `16000.0`, expected u32"},
      {R"({"type":"audio_url","url":"u","sample_rate":4294967296})",
       "error invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"video_path","path":"p","max_frames":4294967295})",
       R"(ok {"type":"video_path","path":"p","fps":null,"max_frames":4294967295})"},
      {"5", "error invalid type: integer `5`, expected internally tagged enum ContentBlock"},
      {"null", "error invalid type: null, expected internally tagged enum ContentBlock"},
      // Outside a message, a tag must be a name.
      {R"({"type":2,"url":"u"})", "error invalid type: integer `2`, expected variant identifier"},
  };
  expect_cases(from_value<ContentBlock>, cases);
}

TEST(ContentBlockJson, TagsMayBePositionsInsideMessages) {
  // Inside a message a block's tag may also be a zero-based index into the variant names, in the
  // order the unknown-variant error lists them. So 0 is text and 2 is image_url, while the same
  // {"type":2,"url":"u"} is refused when read on its own.
  auto multimodal = [](std::string_view blocks) {
    return from_value<Message>(R"({"role":"user_multimodal","content":)" + std::string(blocks) +
                               "}");
  };
  EXPECT_EQ(
      multimodal(R"([{"type":2,"url":"u"}])"),
      R"(ok {"role":"user_multimodal","content":[{"type":"image_url","url":"u","detail":"auto"}]})");
  EXPECT_EQ(multimodal(R"([[0,"t"]])"),
            R"(ok {"role":"user_multimodal","content":[{"type":"text","text":"t"}]})");
  // There are nine variants, so 8 is the last valid index and 9 the first outside the range. A
  // negative number fails earlier, as a wrong type rather than a wrong value.
  EXPECT_EQ(multimodal(R"([{"type":9}])"),
            "error invalid value: integer `9`, expected variant index 0 <= i < 9");
  EXPECT_EQ(multimodal(R"([{"type":-1}])"),
            "error invalid type: integer `-1`, expected variant identifier");
  // One bad block fails the whole message; the good blocks on either side of it are not returned.
  EXPECT_EQ(
      multimodal(R"([{"type":"text","text":"a"},{"type":"text"},{"type":"text","text":"c"}])"),
      "error missing field `text`");
  EXPECT_EQ(multimodal(R"("x")"), "error invalid type: string \"x\", expected a sequence");
}

TEST(GenerateRequestJson, ConversationReadsExactlyAsGiven) {
  // Mixes the accepted forms in one conversation: a block as an array, a block tagged by index 6,
  // which is audio_path, and arguments whose keys are not in sorted order.
  const std::string request =
      R"({"prompt":"p","images":[{"type":"image_base64","data":"AA==","media_type":"image/png"}],)"
      R"("messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user_multimodal","content":[["text","look"],{"type":6,"path":"a.wav","sample_rate":8000}]},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"search","arguments":{"q":"x","n":-2}}]},)"
      R"({"role":"tool_result","tool_use_id":"c1","content":"found"}]})";
  auto read = json::read_value<GenerateRequest>(*json::parse_value(request));
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(read->images && read->messages);
  EXPECT_EQ(json::write_compact(*read->images),
            R"([{"type":"image_base64","data":"AA==","media_type":"image/png"}])");
  // The rewritten text is normalised rather than identical to the input: both short block forms
  // become objects with named tags, and the argument keys are sorted, putting n before q.
  EXPECT_EQ(
      json::write_compact(*read->messages),
      R"([{"role":"system","content":"be brief"},)"
      R"({"role":"user_multimodal","content":[{"type":"text","text":"look"},{"type":"audio_path","path":"a.wav","sample_rate":8000}]},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"search","arguments":{"n":-2,"q":"x"}}]},)"
      R"({"role":"tool_result","tool_use_id":"c1","content":"found"}])");
  // Index 2 is the assistant turn, after the system and multimodal ones. std::get throws if the
  // variant holds another type, so reordering the request above breaks this line.
  const auto& assistant = std::get<AssistantMessage>((*read->messages)[2]);
  // The sign must not push -2 into a floating-point value; it has to remain an integer.
  EXPECT_TRUE(assistant.tool_calls[0].arguments.at("n").is_number_integer());
  // An unknown role in the second message fails the entire request, and the error names the role
  // but not the message's position.
  EXPECT_EQ(from_value<GenerateRequest>(
                R"({"prompt":"p","messages":[{"role":"user","content":"a"},{"role":"x"}]})"),
            "error unknown variant `x`, expected one of `system`, `user`, `user_multimodal`, "
            "`assistant`, "
            "`tool_result`");
}

}  // namespace
}  // namespace kel::formats::testing
