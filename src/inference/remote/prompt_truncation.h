// Fitting a request into the context window: its prompt, system text and tool definitions with
// the completion budget and a margin of 100 tokens (an estimate of one token per four bytes).
//
// The system text (a memory context, say) gives way first: when the whole prompt does not fit
// beside it, its head is kept, cut at a line or word boundary, or it goes altogether, so that the
// question itself arrives whole. Only a prompt that does not fit without a system text is
// shortened: its end is kept, cut at a line or word boundary and after a marker. The results are
// always valid UTF-8 where the texts were.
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

// Tokens left for a system text beside the whole prompt, the tools and the completion budget,
// with the margin; 0 when nothing is left.
std::uint64_t system_room_tokens(std::string_view prompt,
                                 const std::optional<std::vector<json::Value>>& tools,
                                 std::uint64_t max_tokens, std::uint64_t context_window);

// Cuts `system` to the head that fits within system_room_tokens, or drops it when no part of it
// fits; leaves it as it is when it fits.
void fit_system_to_context_window(std::optional<std::string>& system, std::string_view prompt,
                                  const std::optional<std::vector<json::Value>>& tools,
                                  std::uint64_t max_tokens, std::uint64_t context_window);

// The shortened prompt; none when the prompt fits as it is.
std::optional<std::string> truncate_prompt_to_context_window(
    std::string_view prompt, const std::optional<std::string>& system,
    const std::optional<std::vector<json::Value>>& tools, std::uint64_t max_tokens,
    std::uint64_t context_window);

}  // namespace kel::inference::remote
