// The pause of an interval schedule text ("30s", "5m", "1.5h", "90").
//
// `parse_interval` trims white space and lower-cases the text (both by the
// Unicode rules), then reads a decimal number (an optional sign, digits with
// an optional fraction, an optional exponent; also "inf", "infinity" and
// "nan") followed by an optional unit letter:
//
// | text ends in | number reads      | number does not read |
// |--------------|-------------------|----------------------|
// | "h"          | number × 3600     | 3600                 |
// | "m"          | number × 60       | 3600                 |
// | "s"          | number            | 60                   |
// | anything else| the number itself | 60                   |
//
// A pause that is negative, infinite, not a number or at least 2^64 seconds is
// refused with "invalid schedule '{}': the pause must be a finite number of
// seconds from 0 up to 2^64", naming the text as given.
#pragma once

#include <optional>
#include <string_view>

#include "core/result.h"

namespace kel::scheduler {

Result<double> parse_interval(std::string_view schedule);

// The number of the grammar above, the whole text and nothing else.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace kel::scheduler
