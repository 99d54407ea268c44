// The OpenAI chat-completions protocol, which also serves OpenAI-compatible servers (vLLM-MLX,
// Ollama), the OpenAI responses value, and, through the Azure handler, Azure deployments.
#pragma once

#include <string_view>
#include <vector>

#include "inference/remote/protocol_handler.h"

namespace kel::inference::remote {

const ProtocolHandler& openai_protocol();

// Appends the events of one chat-completion chunk (the data of one server-sent event) to `out`.
void openai_chunk_events(std::string_view data, std::vector<StreamEvent>& out);

// Whether the model takes its token limit as "max_completion_tokens" (o1, o3, o4, gpt-5 and
// gpt-4.1 families, compared lower-cased) rather than "max_tokens".
bool uses_max_completion_tokens(std::string_view model);

}  // namespace kel::inference::remote
