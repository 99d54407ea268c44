/*
 * Finds a header's value by name and words the refusal of an over-long reply body.
 */
#include "core/http/http_request.h"

#include "core/text_match.h"

namespace kel::http {

// The view points into `headers`, so it must not outlive that list.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name) {
  for (const auto& header : headers)
    if (core::equal_ignoring_ascii_case(header.name, name)) return std::string_view(header.value);
  return std::nullopt;
}

std::string too_long_reason(std::size_t max_bytes) {
  // Exact multiples only: 33554432 gives "32 MiB", 1500 gives "1500 bytes".
  if (max_bytes % (1 << 20) == 0)
    return "the reply body exceeds " + std::to_string(max_bytes >> 20) + " MiB";
  return "the reply body exceeds " + std::to_string(max_bytes) + " bytes";
}

}  // namespace kel::http
