#include "inference/remote/stream_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_text.h"
#include "inference/remote/anthropic_protocol.h"
#include "inference/remote/openai_protocol.h"

namespace kel::inference::remote {
namespace {

// The events of `body` pushed in pieces of `piece` bytes (0: all at once).
std::string decode(bool anthropic, std::string_view body, std::size_t piece) {
  StreamDecoder decoder(anthropic ? anthropic_protocol() : openai_protocol());
  std::vector<StreamEvent> events;
  const std::size_t step = piece == 0 ? body.size() : piece;
  for (std::size_t at = 0; at < body.size(); at += step) {
    auto pushed = decoder.push(body.substr(at, step));
    EXPECT_TRUE(pushed.ok());
    if (!pushed) break;
    for (StreamEvent& event : pushed.value()) events.push_back(std::move(event));
  }
  return testing::events_text(events);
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
       "text(a\xE2\x82\xAC) text(b) usage(3,2)"},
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

}  // namespace
}  // namespace kel::inference::remote
