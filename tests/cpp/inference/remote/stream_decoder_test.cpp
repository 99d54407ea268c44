#include "inference/remote/stream_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/http_client.h"
#include "event_text.h"
#include "inference/remote/anthropic_protocol.h"
#include "inference/remote/openai_protocol.h"

namespace kel::inference::remote {
namespace {

// The events of `body` pushed in pieces of `piece` bytes (0: all at once), followed by "<end>"
// when the decoder met the protocol's sign of a complete reply (with `marks_last`, "<last>" when
// that was its last event).
std::string decode(bool anthropic, std::string_view body, std::size_t piece,
                   bool marks_last = false) {
  StreamDecoder decoder(anthropic ? anthropic_protocol() : openai_protocol());
  std::vector<StreamEvent> events;
  const std::size_t step = piece == 0 ? body.size() : piece;
  for (std::size_t at = 0; at < body.size(); at += step) {
    auto pushed = decoder.push(body.substr(at, step));
    EXPECT_TRUE(pushed.ok());
    if (!pushed) break;
    for (StreamEvent& event : pushed.value()) events.push_back(std::move(event));
  }
  std::string text = testing::events_text(events);
  if (!decoder.complete()) return text;
  if (!text.empty()) text += ' ';
  return text + (marks_last && decoder.ended() ? "<last>" : "<end>");
}

TEST(StreamDecoder, EveryPieceSizeGivesTheEventsOfTheWholeBody) {
  struct Case {
    bool anthropic;
    std::string body;
    const char* events;
  };
  const Case cases[] = {
      {false,
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\xE2\x82\xAC\"}}]}\n\n"
       ": keep-alive\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}],\"usage\":{\"prompt_tokens\":3,"
       "\"completion_tokens\":2}}\n\n"
       "data: [DONE]\n\n",
       "text(a\xE2\x82\xAC) text(b) usage(3,2) <end>"},
      {true,
       "event: message_start\r\ndata: {\"message\":{\"usage\":{\"input_tokens\":5}}}\r\n\r\n"
       "event: content_block_start\r\ndata: {\"index\":1,\"content_block\":{\"type\":\"tool_use\","
       "\"id\":\"toolu_1\",\"name\":\"f\"}}\r\n\r\n"
       "event: content_block_delta\r\ndata: {\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
       "\"partial_json\":\"{}\"}}\r\r"
       "event: ping\ndata: {}\n\n"
       "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n",
       "usage(5,0) start(1,toolu_1,f) delta(1,{}) text(x)"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {0, 1, 2, 3, 7, 64}) {
      EXPECT_EQ(decode(c.anthropic, c.body, piece), c.events) << c.body << " in " << piece;
    }
  }
}

std::string openai_chunk(std::string_view choice) {
  return "data: {\"choices\":[" + std::string(choice) + "]}\n\n";
}

std::string anthropic_event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// A body that closes without its protocol's sign of the end was cut, whatever it delivered.
TEST(StreamDecoder, OnlyTheProtocolsOwnSignCompletesTheReply) {
  const std::string text = openai_chunk(R"({"delta":{"content":"a"}})");
  const std::string delta =
      anthropic_event("content_block_delta", R"({"delta":{"type":"text_delta","text":"a"}})");
  const std::string message_delta =
      anthropic_event("message_delta", R"({"usage":{"output_tokens":2}})");
  struct Case {
    bool anthropic;
    std::string body;
    const char* decoded;
  };
  const Case cases[] = {
      {false, text + "data: [DONE]\n\n", "text(a) <end>"},
      {false, "data: [DONE]\n\n", "<end>"},
      {false, text + openai_chunk(R"({"delta":{},"finish_reason":"stop"})"), "text(a) <end>"},
      {false, openai_chunk(R"({"delta":{"content":"a"},"finish_reason":"length"})"),
       "text(a) <end>"},
      // The sign stays met whatever follows it: OpenAI's usage chunk comes after the last choice.
      {false,
       text + openai_chunk(R"({"finish_reason":"stop"})") +
           "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n",
       "text(a) usage(1,1) <end>"},
      {false, text, "text(a)"},
      {false, text + openai_chunk(R"({"delta":{},"finish_reason":null})"), "text(a)"},
      {false, text + openai_chunk(R"({"delta":{},"finish_reason":""})"), "text(a)"},
      {false, text + openai_chunk(R"({"delta":{}},{"finish_reason":"stop"})"), "text(a)"},
      {false, text + "data: [DONE] \n\n", "text(a)"},
      {false, text + anthropic_event("message_stop", R"({"type":"message_stop"})"), "text(a)"},
      {true, delta + message_delta + anthropic_event("message_stop", R"({"type":"message_stop"})"),
       "text(a) usage(0,2) <end>"},
      {true, delta + anthropic_event("message_stop", "{}"), "text(a) <end>"},
      {true, delta + message_delta, "text(a) usage(0,2)"},
      {true, delta + "data: [DONE]\n\n", "text(a)"},
      {true, delta + openai_chunk(R"({"delta":{},"finish_reason":"stop"})"), "text(a)"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {0, 1, 5}) {
      EXPECT_EQ(decode(c.anthropic, c.body, piece), c.decoded) << c.body << " in " << piece;
    }
  }
}

// The protocol's last event ends the decoding: what follows it in the body is never decoded,
// not even a provider's error. A finish is not the last: OpenAI's usage chunk follows it.
TEST(StreamDecoder, TheLastSignOfTheEndEndsTheDecoding) {
  const std::string text = openai_chunk(R"({"delta":{"content":"a"}})");
  const std::string after = openai_chunk(R"({"delta":{"content":"late"}})");
  const std::string error = "data: {\"error\":{\"message\":\"late\"}}\n\n";
  const std::string delta =
      anthropic_event("content_block_delta", R"({"delta":{"type":"text_delta","text":"a"}})");
  const std::string stop = anthropic_event("message_stop", R"({"type":"message_stop"})");
  struct Case {
    bool anthropic;
    std::string body;
    const char* decoded;
  };
  const Case cases[] = {
      {false, text + "data: [DONE]\n\n" + after + error, "text(a) <last>"},
      {false, text + "data: [DONE]\r\n\r\n" + after, "text(a) <last>"},
      {true, delta + stop + delta + anthropic_event("error", "{}"), "text(a) <last>"},
      {false,
       text + openai_chunk(R"({"delta":{},"finish_reason":"stop"})") +
           "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n" +
           "data: [DONE]\n\n" + after,
       "text(a) usage(1,1) <last>"},
      {false, text + openai_chunk(R"({"delta":{},"finish_reason":"stop"})") + after,
       "text(a) text(late) <end>"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {0, 1, 5}) {
      EXPECT_EQ(decode(c.anthropic, c.body, piece, true), c.decoded) << c.body << " in " << piece;
    }
  }
}

// What the events of one stream hold together is capped as a whole reply's body is: texts and
// tool-call arguments alike (the call itself counting too), with every event below the framer's
// own bound.
TEST(StreamDecoder, TheTextOfAStreamIsCappedLikeAWholeReply) {
  constexpr std::size_t kPiece = std::size_t{512} << 10;
  const std::size_t pieces = http::kMaxReplyBodyBytes / kPiece;
  struct Case {
    bool anthropic;
    std::string (*event)(std::size_t bytes);
    std::size_t calls;  // the tool calls the events name
  };
  const Case cases[] = {
      {false,
       [](std::size_t bytes) {
         return openai_chunk(R"({"delta":{"content":")" + std::string(bytes, 't') + "\"}}");
       },
       0},
      {true,
       [](std::size_t bytes) {
         return anthropic_event(
             "content_block_delta",
             R"({"index":0,"delta":{"type":"input_json_delta","partial_json":")" +
                 std::string(bytes, 'j') + "\"}}");
       },
       1},
  };
  for (const Case& c : cases) {
    StreamDecoder decoder(c.anthropic ? anthropic_protocol() : openai_protocol());
    for (std::size_t i = 0; i < pieces; ++i) {
      auto pushed = decoder.push(c.event(kPiece - (i == 0 ? c.calls * kToolCallBytes : 0)));
      ASSERT_TRUE(pushed.ok()) << "piece " << i << ": " << pushed.error();
      ASSERT_EQ(pushed->size(), 1u);
    }
    auto over = decoder.push(c.event(1));
    ASSERT_FALSE(over.ok()) << "one byte past the cap";
    EXPECT_EQ(over.error(), "the streamed reply holds more than 32 MiB of text");
  }
}

// Every tool call a stream names counts against the cap besides its texts, since each costs its
// consumer entries of its own: calls at fresh indices end the stream however short their names,
// ids and arguments (empty ones included), after bounded growth. A call named again is counted
// once.
TEST(StreamDecoder, EveryToolCallCountsAgainstTheCap) {
  struct Case {
    bool anthropic;
    std::string (*event)(std::size_t index);
    std::size_t text_bytes;  // what each event holds of text
  };
  const Case cases[] = {
      {false,
       [](std::size_t n) {
         return openai_chunk(R"({"delta":{"tool_calls":[{"index":)" + std::to_string(n) +
                             R"(,"function":{"name":""}}]}})");
       },
       0},
      {false,
       [](std::size_t n) {
         return openai_chunk(R"({"delta":{"tool_calls":[{"index":)" + std::to_string(n) +
                             R"(,"id":"i","function":{"name":"f"}}]}})");
       },
       2},
      {false,
       [](std::size_t n) {
         return openai_chunk(R"({"delta":{"tool_calls":[{"index":)" + std::to_string(n) +
                             R"(,"function":{"arguments":"{"}}]}})");
       },
       1},
      {true,
       [](std::size_t n) {
         return anthropic_event("content_block_start", R"({"index":)" + std::to_string(n) +
                                                           R"(,"content_block":{"type":"tool_use",)"
                                                           R"("id":"","name":""}})");
       },
       0},
      {true,
       [](std::size_t n) {
         return anthropic_event("content_block_delta",
                                R"({"index":)" + std::to_string(n) +
                                    R"(,"delta":{"type":"input_json_delta","partial_json":""}})");
       },
       0},
  };
  for (const Case& c : cases) {
    const std::size_t allowed = http::kMaxReplyBodyBytes / (kToolCallBytes + c.text_bytes);
    StreamDecoder decoder(c.anthropic ? anthropic_protocol() : openai_protocol());
    for (std::size_t n = 0; n < allowed; ++n) {
      auto pushed = decoder.push(c.event(n));
      ASSERT_TRUE(pushed.ok()) << c.event(n) << ": " << pushed.error();
      ASSERT_EQ(pushed->size(), 1u) << c.event(n);
    }
    auto over = decoder.push(c.event(allowed));
    ASSERT_FALSE(over.ok()) << c.event(allowed);
    EXPECT_EQ(over.error(),
              "the streamed reply holds more than 32 MiB of text and tool calls (each of its " +
                  std::to_string(allowed + 1) + " calls counts 512 bytes besides its text)");
  }
  // A server that names its call again in every chunk.
  StreamDecoder decoder(openai_protocol());
  const std::string again = cases[1].event(7);
  for (std::size_t n = 0; n <= http::kMaxReplyBodyBytes / kToolCallBytes; ++n) {
    ASSERT_TRUE(decoder.push(again).ok()) << n;
  }
}

}  // namespace
}  // namespace kel::inference::remote
