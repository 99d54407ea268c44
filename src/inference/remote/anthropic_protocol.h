// The Anthropic messages protocol: system text outside the messages, content as typed blocks,
// tool calls as "tool_use" blocks, extended thinking and prompt-caching marks.
#pragma once

#include <string_view>
#include <vector>

#include "inference/remote/protocol_handler.h"

namespace kel::inference::remote {

const ProtocolHandler& anthropic_protocol();

// Appends the events of one named server-sent event of a messages stream ("message_start",
// "message_delta", "content_block_start", "content_block_delta"; other names give none) to
// `out`.
void anthropic_stream_event_events(std::string_view event, std::string_view data,
                                   std::vector<StreamEvent>& out);

}  // namespace kel::inference::remote
