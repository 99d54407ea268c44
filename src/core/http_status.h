// Standard reason phrases of HTTP status codes, as the system's error texts
// name them ("404 Not Found", "418 I'm a teapot").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::core {

// The reason phrase of a registered code, or "<unknown status code>".
std::string_view status_reason_phrase(std::uint16_t code);

// The code, a blank and its reason phrase: "401 Unauthorized".
std::string status_line_text(std::uint16_t code);

}  // namespace kel::core
