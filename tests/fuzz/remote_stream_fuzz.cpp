// Fuzz target of the provider replies: the event-stream framer, the block decoder, the streamed
// chunk decoders of the OpenAI-style and Anthropic protocols with the tool-call accumulator, and
// every protocol's whole-reply decoder. The first byte picks the protocol, the second seeds how
// the body (the rest) is cut into network reads.
//
// Besides never crashing, framing must not depend on the cuts: the blocks of the body pushed in
// pieces are the blocks of the body pushed at once. And the chunk decoders, which read only the
// members they need, give the events (and the sign of a complete reply) of the decoders over a
// fully parsed value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cpp/inference/remote/event_text.h"
#include "cpp/inference/remote/generic_chunk_events.h"
#include "inference/remote/anthropic_protocol.h"
#include "inference/remote/openai_protocol.h"
#include "inference/remote/protocol_table.h"
#include "inference/remote/sse_framer.h"
#include "inference/remote/stream_decoder.h"

using namespace kel::inference::remote;
using kel::formats::RemoteProtocol;

namespace {

// The blocks of `body` pushed in pieces of 1 to 17 bytes drawn from `seed`; 0: all at once.
std::vector<std::string> frame(std::string_view body, std::uint32_t seed) {
  SseFramer framer;
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t piece = body.size();
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      piece = 1 + (seed >> 16) % 17;
    }
    auto done = framer.push(body.substr(at, piece));
    if (!done) __builtin_trap();  // bodies here stay far below the pending bound
    for (const std::string_view block : *done) blocks.emplace_back(block);
    at += piece;
  }
  return blocks;
}

void check_chunk_decoders(const SseEvent& event) {
  using namespace kel::inference::remote::testing;
  std::vector<StreamEvent> openai, anthropic;
  const StreamSign sign = openai_protocol().parse_stream_chunk(event.event, event.data, openai);
  if (events_text(openai) != events_text(generic_openai_chunk_events(event.data))) __builtin_trap();
  if (sign != generic_openai_chunk_sign(event.data)) __builtin_trap();
  anthropic_protocol().parse_stream_chunk(event.event, event.data, anthropic);
  if (events_text(anthropic) != events_text(generic_anthropic_events(event.event, event.data))) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto protocol =
      static_cast<RemoteProtocol>(data[0] % kel::json::EnumTraits<RemoteProtocol>::enumerators);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::vector<std::string> blocks = frame(body, data[1] | 1u);
  if (blocks != frame(body, 0)) __builtin_trap();

  const ProtocolHandler& handler = protocol_handler_for(protocol);
  StreamDecoder decoder(handler);
  ToolCallAccumulator accumulator;
  auto events = decoder.push(body);
  if (!events) __builtin_trap();
  for (const auto& e : *events) accumulator.apply(e);
  (void)std::move(accumulator).finish();

  (void)handler.parse_response(body);
  for (const SseEvent& event : sse_parse_body(body)) {
    (void)handler.parse_stream_chunk(event.event, event.data);
    check_chunk_decoders(event);
  }
  return 0;
}
