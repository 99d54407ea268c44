#include "inference/remote/stream_decoder.h"

#include "inference/remote/anthropic_protocol.h"
#include "inference/remote/openai_protocol.h"

namespace kel::inference::remote {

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
