/*
 * Turns a five-field cron text into bit sets and finds the next minute, in UTC, that they allow.
 * `parse_cron` splits the text at white space, reads each field into a 64-bit set through its list
 * items, then narrows the sets into a `CronSchedule` and refuses one whose dates cannot occur.
 * `next_cron_match` walks forward from a given time, skipping whole days by `day_matches` before
 * it looks at hours and minutes. Parse failures come back as text that names the field; nothing is
 * shared between calls.
 */
#include "scheduler/cron_schedule.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "core/ascii.h"
#include "core/unicode.h"

namespace kel::scheduler {

namespace {

// Both bounds are inclusive and stay below 64, so a number checked against them is a valid
// position in `FieldBits`.
struct FieldSpec {
  const char* name;
  unsigned low;
  unsigned high;
};

constexpr std::array<FieldSpec, 5> kFields = {{
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day of month", 1, 31},
    {"month", 1, 12},
    {"day of week", 0, 7},
}};

using FieldBits = std::bitset<64>;

// Days the search looks ahead: every possible date recurs well within it.
constexpr std::int64_t kSearchDays = 400 * 366;

std::string quoted(std::string_view text) {
  return std::string("'").append(text).append("'");
}

// Signs and the empty text fail here, which leaves overflow as the one way `digits_value` can fail
// to read a number.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!core::is_ascii_digit(c)) return false;
  return true;
}

// A decimal number; one too large for `unsigned` reads as the largest.
unsigned digits_value(std::string_view text) {
  unsigned value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow from_chars leaves `value` at 0, which would pass as a valid minute or hour; the
  // largest unsigned fails each field's upper bound instead.
  return parsed.ec == std::errc::result_out_of_range ? ~0u : value;
}

Result<unsigned> number_in(std::string_view text, const FieldSpec& spec) {
  if (!is_digits(text)) return Err(quoted(text) + " is not a number");
  const unsigned value = digits_value(text);
  if (value < spec.low || value > spec.high) {
    return Err(std::string(text) + " is out of range " + std::to_string(spec.low) + "-" +
               std::to_string(spec.high));
  }
  return value;
}

// A step of 1 or more (one too large for `unsigned` reads as the largest).
Result<unsigned> step_of(std::string_view text) {
  // A step of 0 would keep the loop in `add_item` from ever ending.
  if (!is_digits(text) || digits_value(text) == 0)
    return Err("the step " + quoted(text) + " is not a number of 1 or more");
  return digits_value(text);
}

// One list item: `*`, `n` or `a-b`, the first and last with an optional `/step`.
Status add_item(std::string_view item, const FieldSpec& spec, FieldBits& bits) {
  if (item.empty()) return Err(std::string("a list item is empty"));
  const std::size_t slash = item.find('/');
  const std::string_view body = item.substr(0, slash);
  unsigned low = spec.low;
  unsigned high = spec.high;
  if (body != "*") {
    const std::size_t dash = body.find('-');
    auto first = number_in(body.substr(0, dash), spec);
    if (!first) return Err(first.error());
    // A lone number is a range of one value; the part after a dash, if present, then moves `high`.
    low = high = first.value();
    if (dash != std::string_view::npos) {
      auto last = number_in(body.substr(dash + 1), spec);
      if (!last) return Err(last.error());
      high = last.value();
      if (high < low) return Err("the range " + quoted(body) + " runs backwards");
    } else if (slash != std::string_view::npos) {
      return Err("a step needs * or a range before it");
    }
  }
  unsigned step = 1;
  if (slash != std::string_view::npos) {
    auto parsed = step_of(item.substr(slash + 1));
    if (!parsed) return Err(parsed.error());
    step = parsed.value();
  }
  for (unsigned value = low;; value += step) {
    bits.set(value);
    // Tested before adding, so that a huge step cannot wrap `value` round. For 10-20/4 the bits
    // 10, 14 and 18 are set, then 20 - 18 = 2 is less than 4 and the loop ends.
    if (high - value < step) return {};
  }
}

Result<FieldBits> parse_field(std::string_view text, const FieldSpec& spec) {
  FieldBits bits;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the length is larger than the rest, and substr cuts it to the end. A
    // trailing comma leaves an empty last item, which `add_item` refuses.
    const std::string_view item = text.substr(start, comma - start);
    if (auto added = add_item(item, spec, bits); !added)
      return Err(std::string(spec.name) + " field " + quoted(text) + ": " + added.error());
    if (comma == std::string_view::npos) return bits;
    start = comma + 1;
  }
}

template <std::size_t N>
std::bitset<N> narrowed(const FieldBits& bits) {
  std::bitset<N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = bits[i];
  return out;
}

// Where a day must match both day fields, some month must have one of the days.
bool some_date_matches(const CronSchedule& cron) {
  // Here either day field is enough, and a parsed weekday field has at least one day, which falls
  // in every month.
  if (!cron.day_of_month_star && !cron.day_of_week_star) return true;
  // February counts 29 days, so "29 2" is accepted with a starred weekday while "30 2" is refused.
  constexpr std::array<unsigned, 13> kLongest = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (unsigned month = 1; month <= 12; ++month) {
    if (!cron.months[month]) continue;
    for (unsigned day = 1; day <= kLongest[month]; ++day)
      if (cron.days_of_month[day]) return true;
  }
  return false;
}

bool day_matches(const CronSchedule& cron, std::int64_t day) {
  const core::CalendarDate date = core::utc_date(core::Timestamp{day * 86'400, 0});
  if (!cron.months[date.month]) return false;
  const bool by_month_day = cron.days_of_month[date.day];
  // Day 0, 1 January 1970, was a Thursday, hence the 4. The second modulo keeps days before it in
  // 0-6: day -5 gives -1, then 6, a Saturday.
  const bool by_week_day = cron.days_of_week[static_cast<std::size_t>(((day + 4) % 7 + 7) % 7)];
  if (cron.day_of_month_star || cron.day_of_week_star) return by_month_day && by_week_day;
  return by_month_day || by_week_day;
}

}  // namespace

// Counts the fields only, so a text accepted here can still fail in `parse_cron`.
bool is_cron_expression(std::string_view text) {
  return core::split_white_space(text).size() == kFields.size();
}

Result<CronSchedule> parse_cron(std::string_view text) {
  const auto fields = core::split_white_space(text);
  if (fields.size() != kFields.size())
    return Err("expected 5 fields, found " + std::to_string(fields.size()));
  std::array<FieldBits, 5> bits;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto parsed = parse_field(fields[i], kFields[i]);
    if (!parsed) return Err(parsed.error());
    bits[i] = parsed.value();
  }
  if (bits[4][7]) bits[4].set(0);  // 7 is Sunday too
  CronSchedule cron;
  cron.minutes = narrowed<60>(bits[0]);
  cron.hours = narrowed<24>(bits[1]);
  cron.days_of_month = narrowed<32>(bits[2]);
  cron.months = narrowed<13>(bits[3]);
  cron.days_of_week = narrowed<7>(bits[4]);
  cron.day_of_month_star = fields[2].front() == '*';
  cron.day_of_week_star = fields[4].front() == '*';
  if (!some_date_matches(cron)) {
    return Err("day of month field " + quoted(fields[2]) + " never falls in month field " +
               quoted(fields[3]));
  }
  return cron;
}

std::optional<core::Timestamp> next_cron_match(const CronSchedule& cron, core::Timestamp after) {
  // The result is strictly later than `after`: 90 s gives minute 2 (120 s), and exactly 120 s
  // gives minute 3.
  const std::int64_t first_minute = core::floor_div(after.seconds, 60) + 1;
  std::int64_t day = core::floor_div(first_minute, 1440);
  int minute_of_day = static_cast<int>(first_minute - day * 1440);
  // Only the first day starts partway through; each later one is searched from midnight.
  for (std::int64_t searched = 0; searched < kSearchDays; ++searched, ++day, minute_of_day = 0) {
    if (!day_matches(cron, day)) continue;
    for (int m = minute_of_day; m < 1440; ++m) {
      if (cron.hours[static_cast<std::size_t>(m / 60)] &&
          cron.minutes[static_cast<std::size_t>(m % 60)]) {
        return core::Timestamp{(day * 1440 + m) * 60, 0};
      }
    }
  }
  return std::nullopt;
}

}  // namespace kel::scheduler
