// Shortening a prompt so that it, the system text and the tool definitions fit the context window
// with the completion budget and a margin of 100 tokens (an estimate of one token per four
// bytes). The end of the prompt is kept, cut at a line or word boundary and after a marker; the
// result is always valid UTF-8 where the prompt was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace kel::inference::remote {

inline constexpr std::string_view kTruncationMarker = "[...truncated...]\n";

// Bytes divided by four, at least 1.
std::uint64_t estimate_tokens_of_bytes(std::uint64_t bytes);

// The shortened prompt; none when the prompt fits as it is.
std::optional<std::string> truncate_prompt_to_context_window(
    std::string_view prompt, const std::optional<std::string>& system,
    const std::optional<std::vector<json::Value>>& tools, std::uint64_t max_tokens,
    std::uint64_t context_window);

}  // namespace kel::inference::remote
