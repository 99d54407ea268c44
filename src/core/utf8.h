// UTF-8 validity (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
#pragma once

#include <string_view>

namespace kel::core {

bool is_valid_utf8(std::string_view bytes);

}  // namespace kel::core
