// Decoding the standard base64 alphabet (with or without '=' padding), as
// the browser sends binary data such as screenshots.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace kel::browser {

// The bytes; fails with "invalid base64 data" on any other character or a
// truncated group.
Result<std::string> decode_base64(std::string_view text);

}  // namespace kel::browser
