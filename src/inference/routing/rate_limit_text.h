// Whether the text of a failed generation attempt names a rate limit, as the outcome records and
// the circuit breakers read it: "RESOURCE_EXHAUSTED", or the number 429 standing on its own
// ("API returned 429 Too Many Requests", "\"code\": 429"). A 429 inside a longer run of digits
// is some other number: the texts of transport failures name the request's address, and a port
// such as 42935 or 14290 must not mark the model as rate-limited for good.
#pragma once

#include <string_view>

#include "core/ascii.h"

namespace kel::inference {

inline bool names_rate_limit(std::string_view error_text) {
  if (error_text.find("RESOURCE_EXHAUSTED") != std::string_view::npos) return true;
  for (auto at = error_text.find("429"); at != std::string_view::npos;
       at = error_text.find("429", at + 1)) {
    const bool digit_before = at > 0 && core::is_ascii_digit(error_text[at - 1]);
    const bool digit_after = at + 3 < error_text.size() && core::is_ascii_digit(error_text[at + 3]);
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

}  // namespace kel::inference
