// The OpenAI chat-completions protocol, which also serves OpenAI-compatible servers (vLLM-MLX,
// Ollama), the OpenAI responses value, and, through the Azure handler, Azure deployments.
#pragma once

#include <string>
#include <string_view>

#include "inference/remote/protocol_handler.h"

namespace kel::inference::remote {

const ProtocolHandler& openai_protocol();

// The body of a streamed chat-completions request ("stream_options" asking for the usage, the
// tool choice "auto" unless another is given); Azure's, which names its deployment in the
// address, leaves the "model" member out.
std::string openai_stream_body(const ProtocolStreamRequest& request, bool names_model);

// Whether the model takes its token limit as "max_completion_tokens" (o1, o3, o4, gpt-5 and
// gpt-4.1 families, compared lower-cased) rather than "max_tokens".
bool uses_max_completion_tokens(std::string_view model);

}  // namespace kel::inference::remote
