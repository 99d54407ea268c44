/*
 * Fits texts to the context window by arithmetic on byte counts. The completion budget, the tools,
 * the text that stays whole and the margin add up to a reserve; what the window has beyond it,
 * times four, is the byte budget of the text to cut. Run fit_system_to_context_window first and
 * pass the system text it leaves to truncate_prompt_to_context_window, which counts that text as
 * fixed and cuts only the prompt. Sums and products saturate, so a huge setting leaves no room
 * instead of wrapping to a small reserve.
 */
#include "inference/remote/prompt_truncation.h"

#include <limits>

#include "core/json/writer.h"
#include "core/saturating.h"
#include "core/trace.h"
#include "core/unicode.h"

namespace kel::inference::remote {

namespace {

constexpr std::uint64_t kMarginTokens = 100;

std::uint64_t saturating_times_four(std::uint64_t n) {
  return n > std::numeric_limits<std::uint64_t>::max() / 4
             ? std::numeric_limits<std::uint64_t>::max()
             : n * 4;
}

// In UTF-8 the bytes after a character's first have the top bits 10, so a cut just before such a
// byte would split a character.
bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The estimate of the definitions' compact text as one array, written without a copy of them.
std::uint64_t tools_estimate(const std::optional<std::vector<json::Value>>& tools) {
  // An absent list costs 0 tokens; a present but empty one is written as "[]" and costs 1.
  if (!tools) return 0;
  const std::string text = json::written_text(
      json::Style::compact,
      [](json::Writer& w, const void* definitions) {
        w.begin_array();
        for (const auto& tool : *static_cast<const std::vector<json::Value>*>(definitions)) {
          w.value(tool);
        }
        w.end_array();
      },
      &*tools);
  return estimate_tokens_of_bytes(text.size());
}

// The end of the prompt that fits `budget` bytes, from the first line break (else the first
// space) on, without leading white space.
std::string_view kept_tail(std::string_view prompt, std::uint64_t budget) {
  // Needs budget <= prompt.size(), else the subtraction wraps; the caller checks this. The start
  // then moves forward, never back, so that a split character is dropped and the budget still
  // holds.
  std::size_t start = prompt.size() - budget;
  while (start < prompt.size() && is_continuation_byte(prompt[start])) ++start;
  std::string_view tail = prompt.substr(start);
  // With "alpha beta gamma" and a budget of 8 the tail is "ta gamma", which is cut at its space to
  // "gamma". A tail without a break or space is kept from its first whole character.
  std::size_t cut = tail.find('\n');
  if (cut == std::string_view::npos) cut = tail.find(' ');
  if (cut == std::string_view::npos) cut = 0;
  return core::trim_white_space_start(tail.substr(cut));
}

// The start of the text that fits `budget` bytes, up to its last line break (else its last
// space), without trailing white space.
std::string_view kept_head(std::string_view text, std::uint64_t budget) {
  // text[end] is the first byte left out, so a budget above 0 must be less than text.size(). The
  // caller comes here only when the estimate exceeds the room, which ensures it.
  std::size_t end = budget;
  while (end > 0 && is_continuation_byte(text[end])) --end;
  std::string_view head = text.substr(0, end);
  // "one two three" with a budget of 9 gives "one two t", then "one two".
  std::size_t cut = head.rfind('\n');
  if (cut == std::string_view::npos) cut = head.rfind(' ');
  if (cut != std::string_view::npos) head = head.substr(0, cut);
  return core::trim_white_space_end(head);
}

std::uint64_t reserve_beside(std::uint64_t max_tokens,
                             const std::optional<std::vector<json::Value>>& tools,
                             std::uint64_t text_estimate) {
  std::uint64_t reserved = max_tokens;
  core::add_saturating(reserved, tools_estimate(tools));
  core::add_saturating(reserved, text_estimate);
  core::add_saturating(reserved, kMarginTokens);
  return reserved;
}

}  // namespace

std::uint64_t estimate_tokens_of_bytes(std::uint64_t bytes) {
  return bytes / 4 == 0 ? 1 : bytes / 4;
}

std::uint64_t system_room_tokens(std::string_view prompt,
                                 const std::optional<std::vector<json::Value>>& tools,
                                 std::uint64_t max_tokens, std::uint64_t context_window) {
  const std::uint64_t reserve =
      reserve_beside(max_tokens, tools, estimate_tokens_of_bytes(prompt.size()));
  // The comparison also guards the unsigned subtraction. A window of 8000 with 1000 completion
  // tokens, no tools and a 4000-byte prompt reserves 1000 + 1000 + 100, leaving 5900.
  return reserve >= context_window ? 0 : context_window - reserve;
}

void fit_system_to_context_window(std::optional<std::string>& system, std::string_view prompt,
                                  const std::optional<std::vector<json::Value>>& tools,
                                  std::uint64_t max_tokens, std::uint64_t context_window) {
  if (!system) return;
  const std::uint64_t room = system_room_tokens(prompt, tools, max_tokens, context_window);
  const std::uint64_t estimate = estimate_tokens_of_bytes(system->size());
  if (estimate <= room) return;
  core::trace_event(core::TraceLevel::warn, "kel_inference::remote",
                    "cutting the system text to fit context window, the prompt kept whole",
                    {{"system_tokens", estimate},
                     {"available_tokens", room},
                     {"context_window", context_window}});
  const std::string_view head = kept_head(*system, saturating_times_four(room));
  // A room of 0 gives an empty head; the text then becomes absent, so it counts 0 tokens later
  // instead of the 1 of an empty text.
  if (head.empty()) {
    system.reset();
    return;
  }
  // The head is a prefix of the text, trimmed only at its end, so shrinking in place keeps exactly
  // its bytes.
  system->resize(head.size());
}

std::optional<std::string> truncate_prompt_to_context_window(
    std::string_view prompt, const std::optional<std::string>& system,
    const std::optional<std::vector<json::Value>>& tools, std::uint64_t max_tokens,
    std::uint64_t context_window) {
  const std::uint64_t system_estimate = system ? estimate_tokens_of_bytes(system->size()) : 0;
  const std::uint64_t reserve = reserve_beside(max_tokens, tools, system_estimate);
  const std::uint64_t available = reserve >= context_window ? 0 : context_window - reserve;
  const std::uint64_t prompt_estimate = estimate_tokens_of_bytes(prompt.size());
  if (prompt_estimate <= available) return std::nullopt;

  core::trace_event(core::TraceLevel::warn, "kel_inference::remote",
                    "truncating prompt to fit context window (prefer compaction via kel-memgine)",
                    {{"prompt_tokens", prompt_estimate},
                     {"available_tokens", available},
                     {"context_window", context_window}});
  const std::uint64_t budget = saturating_times_four(available);
  // Catches the empty prompt, which is estimated at 1 token and so gets past the test above when
  // nothing is available.
  if (prompt.size() <= budget) return std::nullopt;
  std::string out(kTruncationMarker);
  // The marker's 18 bytes come on top of the budget and draw on the margin. With a budget of 0 the
  // marker is the whole result.
  out += kept_tail(prompt, budget);
  return out;
}

}  // namespace kel::inference::remote
