// The streamed chunk decoders of the OpenAI-style and Anthropic protocols read only the members
// they need; these tests hold them to the decoders over a fully parsed value
// (generic_chunk_events.h), on chosen texts and on many generated ones.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "event_text.h"
#include "generic_chunk_events.h"
#include "inference/remote/anthropic_protocol.h"
#include "inference/remote/openai_protocol.h"

namespace kel::inference::remote {
namespace {

constexpr std::string_view kAnthropicEvents[] = {"message_start", "message_delta",
                                                 "content_block_start", "content_block_delta"};

// The events, followed by "<end>" when the decoder says the chunk completes the reply's answer,
// or "<last>" when it says the chunk ends the reply.
std::string with_end(std::string events, StreamSign sign) {
  if (sign == StreamSign::none) return events;
  if (!events.empty()) events += ' ';
  return events + (sign == StreamSign::ended ? "<last>" : "<end>");
}

std::string openai_events(std::string_view data) {
  std::vector<StreamEvent> events;
  const StreamSign sign = openai_protocol().parse_stream_chunk("", data, events);
  return with_end(testing::events_text(events), sign);
}

std::string anthropic_events(std::string_view event, std::string_view data) {
  std::vector<StreamEvent> events;
  anthropic_protocol().parse_stream_chunk(event, data, events);
  return testing::events_text(events);
}

void expect_same_events(std::string_view data) {
  EXPECT_EQ(openai_events(data),
            with_end(testing::events_text(testing::generic_openai_chunk_events(data)),
                     testing::generic_openai_chunk_sign(data)))
      << data;
  for (const std::string_view event : kAnthropicEvents) {
    EXPECT_EQ(anthropic_events(event, data),
              testing::events_text(testing::generic_anthropic_events(event, data)))
        << event << " " << data;
  }
}

// `inner` as a member value nested in `depth` arrays.
std::string nested(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ChunkDecoders, ChosenTextsGiveTheEventsOfTheParsedValue) {
  const std::string delta = R"("choices":[{"delta":{"content":"a"}}])";
  struct Case {
    std::string data;
    const char* openai;  // what the OpenAI-style decoder gives
  };
  const Case cases[] = {
      // Members that are skipped still count towards the nesting limit, and are read in full.
      {"{" + delta + R"(,"x":)" + nested(126, "") + "}", "text(a)"},
      {"{" + delta + R"(,"x":)" + nested(127, "") + "}", ""},
      {"{" + delta + R"(,"x":"\udc00"})", ""},
      {"{" + delta + R"(,"x":"\ud83d\ude00"})", "text(a)"},
      {"{" + delta + ",\"x\":\"\xFF\"}", ""},
      {"{" + delta + R"(,"x":1e400})", ""},
      {"{" + delta + R"(,"x":[1,]})", ""},
      {"{" + delta + "} x", ""},
      {" {" + delta + "}\n", "text(a)"},
      // The last of a repeated key counts, whatever it holds.
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", ""},
      {R"({"choices":[{"delta":{"content":"a","content":7}}]})", ""},
      {R"({"choices":[{"delta":{"content":7,"content":"b"}}]})", "text(b)"},
      {R"({"usage":{"prompt_tokens":2},"usage":null})", ""},
      {R"({"choices":[{"finish_reason":"stop","finish_reason":null}]})", ""},
      {R"({"choices":[{"finish_reason":7,"finish_reason":"length"}]})", "<end>"},
      {R"({"choices":[{"finish_reason":"stop"}],"choices":[{}]})", ""},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"f"},"function":1}]}}]})",
       ""},
      // Keys are compared once their escapes are read.
      {R"({"\u0063hoices":[{"delta":{"content":"\u0041"}}]})", "text(A)"},
      // Counts: a non-negative integer, whatever its text, else 0.
      {R"({"usage":{"prompt_tokens":-0,"completion_tokens":3.0}})", ""},
      {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":-1}})",
       "usage(18446744073709551615,0)"},
      // Members of other types read as nothing; only the first choice counts.
      {R"({"choices":[1,{"delta":{"content":"b"}}]})", ""},
      {R"({"choices":{"delta":{"content":"b"}}})", ""},
      {R"([{"choices":[{"delta":{"content":"b"}}]}])", ""},
      {R"({"usage":{"prompt_tokens":1},"choices":[{"delta":{"tool_calls":[2,{"index":4,"id":"i","function":{"arguments":"{}","name":"g"}}],"content":"c"}}]})",
       "text(c) start(4,i,g) delta(4,{}) usage(1,0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openai_events(c.data), c.openai) << c.data;
    expect_same_events(c.data);
  }
}

// Generated data: objects of the members the decoders look for where they look for them (and
// others), of the expected type most of the time, with repeated keys, escaped keys, odd numbers
// and strings, deep nesting, and texts cut or spoiled.
class ChunkGenerator {
 public:
  explicit ChunkGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string chunk() {
    std::string text = object("", 0);
    switch (pick(12)) {
      case 0:
        text.resize(pick(text.size() + 1));
        break;
      case 1:
        text.insert(pick(text.size() + 1), 1, "{}[],:\"\\ 0-e"[pick(13)]);
        break;
      case 2:
        text = "{\"x\":" + nested(124 + pick(6), "") + "," + text.substr(1);
        break;
      default:
        break;
    }
    return text;
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  template <class T, std::size_t N>
  T pick_of(const T (&items)[N]) {
    return items[pick(N)];
  }

  // The keys a decoder may look for in an object that is the value of `parent` ("" for the
  // top, "[choices]" for an element of "choices").
  static std::vector<std::string_view> likely_keys(std::string_view parent) {
    if (parent.empty()) return {"choices", "usage", "message", "content_block", "delta", "index"};
    if (parent == "[choices]") return {"delta", "index", "finish_reason"};
    if (parent == "delta") return {"content", "tool_calls", "type", "text", "partial_json"};
    if (parent == "[tool_calls]") return {"index", "id", "function"};
    if (parent == "function") return {"name", "arguments"};
    if (parent == "usage") {
      return {"prompt_tokens", "completion_tokens", "input_tokens", "output_tokens"};
    }
    if (parent == "message") return {"usage", "id"};
    return {"type", "id", "name", "text"};
  }

  std::string object(std::string_view parent, int depth) {
    static const char* const other_keys[] = {
        "x", "choices", "delta", "usage", "\\u0063ontent", "typ\\u0065", "content", "name"};
    const std::vector<std::string_view> likely = likely_keys(parent);
    std::string out = "{";
    const std::size_t members = pick(4) + (pick(4) == 0 ? 0 : 1);
    for (std::size_t i = 0; i < members; ++i) {
      if (i > 0) out += ',';
      const std::string key(pick(5) == 0 ? other_keys[pick(std::size(other_keys))]
                                         : likely[pick(likely.size())]);
      out += '"' + key + "\":" + member_value(key, depth + 1);
    }
    return out + "}";
  }

  std::string member_value(std::string_view key, int depth) {
    if (pick(8) == 0 || depth > 5) return scalar();
    if (key == "choices" || key == "tool_calls") {
      std::string out = "[";
      const std::size_t elements = pick(3) + 1;
      for (std::size_t i = 0; i < elements; ++i) {
        if (i > 0) out += ',';
        out += pick(6) == 0 ? scalar() : object("[" + std::string(key) + "]", depth + 1);
      }
      return out + "]";
    }
    if (key == "delta" || key == "function" || key == "usage" || key == "message" ||
        key == "content_block" || key == "x") {
      return object(key, depth);
    }
    if (key.ends_with("tokens") || key == "index") return number();
    if (key.starts_with("typ")) return '"' + std::string(pick_of(kTypes)) + '"';
    return string();
  }

  std::string scalar() {
    static const char* const literals[] = {"null", "true", "false", "[]", "{}"};
    switch (pick(3)) {
      case 0:
        return number();
      case 1:
        return string();
      default:
        return pick_of(literals);
    }
  }

  // Now and then a number or string that the reader refuses.
  bool spoiled() { return pick(40) == 0; }

  std::string number() {
    static const char* const numbers[] = {"0",
                                          "7",
                                          "12",
                                          "-3",
                                          "-0",
                                          "1.5",
                                          "2.0",
                                          "1e2",
                                          "18446744073709551615",
                                          "18446744073709551616"};
    static const char* const refused[] = {"1e400", "01", "-", "3."};
    return spoiled() ? pick_of(refused) : pick_of(numbers);
  }

  std::string string() {
    static const char* const strings[] = {"",
                                          "a",
                                          "tool_use",
                                          "h\xC3\xA9",
                                          "\\ud83d\\ude00",
                                          "\\n\\\"",
                                          "a long text of more than sixteen bytes"};
    static const char* const refused[] = {"\\udc00", "\xFF", "tab\t", "\\x"};
    return '"' + std::string(spoiled() ? pick_of(refused) : pick_of(strings)) + '"';
  }

  static constexpr const char* kTypes[] = {"tool_use", "text_delta",       "input_json_delta",
                                           "text",     "t\\u0065xt_delta", ""};
  std::mt19937 rng_;
};

TEST(ChunkDecoders, GeneratedTextsGiveTheEventsOfTheParsedValue) {
  ChunkGenerator generator(15);
  for (int i = 0; i < 20000; ++i) expect_same_events(generator.chunk());
}

}  // namespace
}  // namespace kel::inference::remote
