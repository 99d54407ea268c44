// The Anthropic messages protocol: system text outside the messages, content as typed blocks,
// tool calls as "tool_use" blocks, extended thinking and prompt-caching marks. Of a stream's
// named events, "message_start", "message_delta", "content_block_start" and
// "content_block_delta" carry events; other names give none.
#pragma once

#include "inference/remote/protocol_handler.h"

namespace kel::inference::remote {

const ProtocolHandler& anthropic_protocol();

}  // namespace kel::inference::remote
