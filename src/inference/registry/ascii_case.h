// ASCII case folding for the inference layer: the one definition lives in
// "core/text_match.h" (equality: 'A' to 'Z' match 'a' to 'z', every other
// byte must be identical, lengths must agree). New code includes that header.
#pragma once

#include "core/text_match.h"

namespace kel::inference {

using core::equal_ignoring_ascii_case;

}  // namespace kel::inference
