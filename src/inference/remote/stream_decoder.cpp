#include "inference/remote/stream_decoder.h"

#include "inference/remote/anthropic_protocol.h"
#include "inference/remote/openai_protocol.h"

namespace kel::inference::remote {

Result<std::span<StreamEvent>> StreamDecoder::push_lines(std::string_view piece) {
  events_.clear();
  auto blocks = framer_.push(piece);
  if (!blocks) return Err(std::move(blocks).error());
  if (blocks->empty()) return std::span<StreamEvent>();
  return decode(*blocks);
}

std::span<StreamEvent> StreamDecoder::decode(std::span<const std::string_view> blocks) {
  for (const std::string_view block : blocks) {
    records_.clear();
    sse_parse_block(block, records_);
    for (const SseEventView& record : records_) {
      if (record.data == "[DONE]") continue;
      if (anthropic_) {
        anthropic_stream_event_events(record.event, record.data, events_);
      } else {
        openai_chunk_events(record.data, events_);
      }
    }
  }
  return events_;
}

}  // namespace kel::inference::remote
