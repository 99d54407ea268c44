// The text helpers of the page-state operations (cookies, extra headers and
// local storage of `ChromiumBackend`, in chromium_backend_state.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::browser {

// Scheme + "://" + authority: the text up to the first "/" after the first
// "://"; none without "://". Nothing is lower-cased and no port is added or
// removed, so a query or fragment not preceded by "/" stays in the origin.
std::optional<std::string> url_origin(std::string_view url);

// `text` as a JavaScript string literal in double quotes: quote and
// backslash escaped, \b \t \n \f \r, other bytes below 0x20 as \u00XX, every
// other byte (slash, DEL, non-ASCII) unchanged.
std::string json_string_literal(std::string_view text);

}  // namespace kel::browser
