// Cheap looks at a request before any model is touched: its prompt size in tokens (on byte
// lengths alone), whether it carries visual input, and the default speech-synthesis request.
#pragma once

#include <cstdint>

#include "formats/inference_request.h"

namespace kel::inference {

// A text of n bytes counts n / 4 tokens, at least 1. The estimate sums the prompt, the context
// when set, and the tools' compact JSON text when set; it saturates instead of wrapping.
std::uint64_t estimate_prompt_tokens(const formats::GenerateRequest& request);

// True for a non-empty image list or any multimodal user message.
bool request_has_image_input(const formats::GenerateRequest& request);

formats::SynthesizeRequest default_synthesize_request();

}  // namespace kel::inference
