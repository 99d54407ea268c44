/*
 * Turns a schedule text into a pause in seconds. The text is trimmed and lower-cased, a last
 * letter h, m or s is split off as the unit, and the rest goes through the sign and then the
 * digits. An unreadable number falls back to a default, while a readable one out of range is an
 * error, checked once at the end for all units.
 */
#include "scheduler/interval_text.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/unicode.h"

namespace kel::scheduler {

namespace {

constexpr double kPauseBound = 18446744073709551616.0;  // 2^64 seconds

std::optional<double> unsigned_decimal(std::string_view text) {
  if (text == "inf" || text == "infinity") return std::numeric_limits<double>::infinity();
  if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
  // from_chars takes a minus sign of its own, so without this test "--5" would pass after
  // parse_decimal removed the first sign.
  if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.')) return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size() || ec == std::errc::invalid_argument) return std::nullopt;
  // Beyond a double's range: infinity or zero, as the digits say.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  return value;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto value = unsigned_decimal(text);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

Result<double> parse_interval(std::string_view schedule) {
  const std::string text = core::to_lower_case(core::trim_white_space(schedule));
  const char unit = text.empty() ? '\0' : text.back();
  double seconds = 60;
  // "1.5h" gives 1.5 × 3600 = 5400 and a bare "h" gives 3600. An empty text has the unit '\0' and
  // ends up as 60 in the last branch.
  if (unit == 'h' || unit == 'm' || unit == 's') {
    const auto number = parse_decimal(std::string_view(text).substr(0, text.size() - 1));
    if (unit == 'h') seconds = number ? *number * 3600 : 3600;
    if (unit == 'm') seconds = number ? *number * 60 : 3600;
    if (unit == 's') seconds = number.value_or(60);
  } else {
    seconds = parse_decimal(text).value_or(60);
  }
  // Written as a negated range because NaN fails both comparisons and is refused this way; testing
  // for "below 0 or too large" would let it through.
  if (!(seconds >= 0 && seconds < kPauseBound)) {
    return Err("invalid schedule '" + std::string(schedule) +
               "': the pause must be a finite number of seconds from 0 up to 2^64");
  }
  return seconds;
}

}  // namespace kel::scheduler
