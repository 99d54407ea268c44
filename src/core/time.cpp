/*
 * Converts between instants, calendar dates and RFC 3339 text, and supplies the current time from
 * a replaceable clock. An instant is a count of seconds since 1970 plus nanoseconds, where a
 * nanosecond part of one second or more marks a leap second. Parsing runs a cursor over the text
 * into loose fields, then checks the date as a whole and turns it into an instant. Formatting goes
 * the other way through the day count and writes into fixed buffers. Floor division keeps instants
 * before 1970 on the right day and second.
 */
#include "core/time.h"

#include "core/ascii.h"
#include "core/unicode.h"

#include <algorithm>

namespace kel::core {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// The widest years the reader accepts; their instants fit the seconds field
// with room to spare.
constexpr std::int64_t kMinYear = -262'144;
constexpr std::int64_t kMaxYear = 262'143;

// Readers pass these literals around as plain pointers, with null for success; the text becomes a
// string only when a parse function wraps it in an error.
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The year is taken to start in March, so that the leap day comes last and needs no special
  // case. January and February therefore belong to the year before: 1970-01-01 counts in 1969.
  year -= month <= 2;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  // Days since 1 March. January is month 10 in this count, so 1 January gives (153 * 10 + 2) / 5 +
  // 1 - 1 = 306.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01 the era is 4 and the day of the era 369 * 365 + 92 - 3 + 306 = 135080; 4 *
  // 146097 + 135080 is 719468, so the result is 0.
  return era * 146097 + day_of_era - 719468;
}

// The inverse of `days_from_civil`, with the same 400-year eras of 146097 days and years that
// start in March.
CalendarDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t day_of_era = days - era * 146097;
  // The corrections take out the leap days before dividing by 365. On the last day of an era,
  // 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; without the last term the division would
  // reach 400, a year outside the era.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Undoes the month formula: day 306 gives 1532 / 153 = 10, which is January, and the day of the
  // month is 306 - 306 + 1 = 1.
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<std::uint32_t>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<std::uint32_t>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2);
  return {static_cast<std::int32_t>(year), month, day};
}

bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` must be 1 to 12, as it indexes the table; the date reader has checked that before this
// is reached.
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) {
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The installed clock; null stands for the system clock. Holding no object for the system clock
// means nothing here is ever destroyed: a worker thread that reads the time while the process
// runs its exit-time destructors still finds a valid clock.
constinit std::atomic<const Clock*> installed_clock{nullptr};

// ---- Writing ----

// Writes `value` in decimal, zero-padded to `width`, and returns the end.
char* put_digits(char* out, std::uint64_t value, int width) {
  // Twenty digits hold the largest 64-bit value. Digits come out lowest first and are copied back
  // in reverse.
  char buffer[20];
  int length = 0;
  // The body runs at least once, so zero still yields a digit. The width is a minimum: a longer
  // value is written in full.
  do {
    buffer[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int pad = length; pad < width; ++pad) *out++ = '0';
  while (length > 0) *out++ = buffer[--length];
  return out;
}

// Years outside 0 to 9999 get a sign, because the reader takes at most four digits when there is
// none: 5 becomes "0005", 12024 becomes "+12024" and -5 becomes "-0005".
char* put_year(char* out, std::int64_t year) {
  if (year >= 0 && year <= 9999) return put_digits(out, static_cast<std::uint64_t>(year), 4);
  *out++ = year < 0 ? '-' : '+';
  return put_digits(
      out, year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year), 4);
}

// "%Y-%m-%d", see format_ymd.
char* put_ymd(char* out, CalendarDate date) {
  out = put_year(out, date.year);
  *out++ = '-';
  out = put_digits(out, date.month, 2);
  *out++ = '-';
  return put_digits(out, date.day, 2);
}

// The nanoseconds past the start of the second (of second 60 in a leap second).
std::uint32_t fraction_of_second(Timestamp instant) {
  // The remainder matters for leap seconds, where 1,500,000,000 stands for half a second into
  // second 60.
  return static_cast<std::uint32_t>(instant.nanoseconds % kNanosPerSecond);
}

// 120,000,000 needs 3 digits, 120,500,000 needs 6 and 1 needs 9. The steps are whole groups of
// three, so 100,000,000 also gets 3.
int fewest_exact_fraction_digits(std::uint32_t nanoseconds) {
  if (nanoseconds == 0) return 0;
  if (nanoseconds % 1'000'000 == 0) return 3;
  if (nanoseconds % 1'000 == 0) return 6;
  return 9;
}

// ---- Reading ----

struct DateTimeFields {
  // The reader fills in the month and day; the year stays in the wide field below until
  // `complete_date` has checked its range.
  CalendarDate date;
  std::int64_t year = 0;  // wider than the date's, checked when converted
  std::int64_t hour = 0, minute = 0, second = 0, nanosecond = 0;
  std::int64_t offset_seconds = 0;
};

// A cursor over the text; each reader returns nullptr or the failure text.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : rest_(text) {}

  bool at_end() const { return rest_.empty(); }
  void skip_white_space() { rest_ = trim_white_space_start(rest_); }

  const char* literal(char expected) {
    // Running out of text and meeting a wrong character are told apart, and neither moves the
    // cursor.
    if (rest_.empty()) return kTooShort;
    if (rest_.front() != expected) return kInvalid;
    rest_.remove_prefix(1);
    return nullptr;
  }

  // One to `max_digits` decimal digits.
  const char* number(std::size_t max_digits, std::int64_t& value) {
    if (rest_.empty()) return kTooShort;
    std::size_t count = 0;
    value = 0;
    for (; count < std::min(max_digits, rest_.size()) && is_ascii_digit(rest_[count]); ++count) {
      // Checked before multiplying: up to this bound, ten times the value plus 9 still fits. Only
      // a signed year can have enough digits to get here.
      if (value > (INT64_MAX - 9) / 10) return kOutOfRange;
      value = value * 10 + (rest_[count] - '0');
    }
    if (count == 0) return kInvalid;
    rest_.remove_prefix(count);
    return nullptr;
  }

  // A separator of the date or time, which whitespace may precede.
  const char* separator(char expected) {
    skip_white_space();
    return literal(expected);
  }

  // A numeric field of the date or time, which whitespace may precede.
  const char* field(std::size_t max_digits, std::int64_t low, std::int64_t high,
                    std::int64_t& value) {
    skip_white_space();
    if (const char* failure = number(max_digits, value)) return failure;
    return value < low || value > high ? kOutOfRange : nullptr;
  }

  const char* year(std::int64_t& value);
  const char* date(DateTimeFields& fields);
  const char* date_time_separator();
  const char* time(DateTimeFields& fields);
  const char* fraction(std::int64_t& nanosecond);
  const char* offset(std::int64_t& offset_seconds);

 private:
  const char* numeric_offset(std::int64_t& offset_seconds);
  const char* two_digits(int& value);
  void skip_colons_and_white_space();

  std::string_view rest_;
};

// Four digits, or a sign and any number of digits.
const char* FieldReader::year(std::int64_t& value) {
  skip_white_space();
  const bool signed_year = !rest_.empty() && (rest_.front() == '+' || rest_.front() == '-');
  if (!signed_year) return number(4, value);
  const bool negative = rest_.front() == '-';
  // The sign is consumed first, so whitespace between it and the digits is refused.
  rest_.remove_prefix(1);
  if (const char* failure = number(SIZE_MAX, value)) return failure;
  // The value read is never below zero, so its negation fits.
  if (negative) value = -value;
  return nullptr;
}

const char* FieldReader::date(DateTimeFields& fields) {
  std::int64_t month = 0, day = 0;
  const char* failure = year(fields.year);
  if (!failure) failure = separator('-');
  if (!failure) failure = field(2, 1, 12, month);
  if (!failure) failure = separator('-');
  // Day 31 passes for every month at this point; the real length depends on the year and is
  // checked in `complete_date`.
  if (!failure) failure = field(2, 1, 31, day);
  fields.date.month = static_cast<std::uint32_t>(month);
  fields.date.day = static_cast<std::uint32_t>(day);
  return failure;
}

const char* FieldReader::date_time_separator() {
  if (rest_.empty()) return kTooShort;
  if (rest_.front() != 'T' && rest_.front() != 't' && rest_.front() != ' ') return kInvalid;
  rest_.remove_prefix(1);
  return nullptr;
}

const char* FieldReader::time(DateTimeFields& fields) {
  const char* failure = field(2, 0, 23, fields.hour);
  if (!failure) failure = separator(':');
  if (!failure) failure = field(2, 0, 59, fields.minute);
  if (!failure) failure = separator(':');
  // Second 60 is accepted in any minute, not just the last of a day.
  if (!failure) failure = field(2, 0, 60, fields.second);
  if (!failure) failure = fraction(fields.nanosecond);
  return failure;
}

// An optional "." and digits; digits beyond the ninth are read and dropped.
const char* FieldReader::fraction(std::int64_t& nanosecond) {
  nanosecond = 0;
  if (rest_.empty() || rest_.front() != '.') return nullptr;
  rest_.remove_prefix(1);
  const std::size_t before = rest_.size();
  if (const char* failure = number(9, nanosecond)) return failure;
  // Scales what was read to nanoseconds: ".5" reads one digit, and eight multiplications by ten
  // make it 500,000,000.
  for (std::size_t digits = before - rest_.size(); digits < 9; ++digits) nanosecond *= 10;
  while (!rest_.empty() && is_ascii_digit(rest_.front())) rest_.remove_prefix(1);
  return nullptr;
}

const char* FieldReader::offset(std::int64_t& offset_seconds) {
  offset_seconds = 0;
  // Clearing bit 0x20 turns an ASCII lower-case letter into its capital, so "utc" and "Utc" match
  // too.
  if (rest_.size() >= 3 && std::equal(rest_.begin(), rest_.begin() + 3, "UTC",
                                      [](char a, char b) { return (a & ~0x20) == b; })) {
    rest_.remove_prefix(3);
    return nullptr;
  }
  if (!rest_.empty() && (rest_.front() == 'Z' || rest_.front() == 'z')) {
    rest_.remove_prefix(1);
    return nullptr;
  }
  return numeric_offset(offset_seconds);
}

const char* FieldReader::two_digits(int& value) {
  if (rest_.size() < 2) return kTooShort;
  if (!is_ascii_digit(rest_[0]) || !is_ascii_digit(rest_[1])) return kInvalid;
  value = (rest_[0] - '0') * 10 + (rest_[1] - '0');
  rest_.remove_prefix(2);
  return nullptr;
}

// A sign, two hour digits, any run of ':' and whitespace, two minute digits.
const char* FieldReader::numeric_offset(std::int64_t& offset_seconds) {
  // This minus sign takes several bytes in UTF-8, so it is matched as a prefix before the
  // single-byte signs are tried.
  static constexpr std::string_view kMinusSign = "\u2212";
  if (rest_.empty()) return kTooShort;
  bool negative = true;
  if (rest_.starts_with(kMinusSign)) {
    rest_.remove_prefix(kMinusSign.size());
  } else if (rest_.front() == '+' || rest_.front() == '-') {
    negative = rest_.front() == '-';
    rest_.remove_prefix(1);
  } else {
    return kInvalid;
  }
  int hours = 0, minutes = 0;
  if (const char* failure = two_digits(hours)) return failure;
  skip_colons_and_white_space();
  if (const char* failure = two_digits(minutes)) return failure;
  if (minutes >= 60) return kOutOfRange;
  // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800. Hours up to 99 get through here; `to_timestamp`
  // refuses offsets of a day or more.
  offset_seconds = (negative ? -1 : 1) * (hours * 3600 + minutes * 60);
  return nullptr;
}

void FieldReader::skip_colons_and_white_space() {
  // Repeats until a pass removes nothing, so mixed runs such as ": :" are consumed. The starting
  // value differs from the length of the rest, which lets the first pass run.
  for (std::size_t before = SIZE_MAX; rest_.size() != before;) {
    before = rest_.size();
    if (!rest_.empty() && rest_.front() == ':') rest_.remove_prefix(1);
    skip_white_space();
  }
}

// The checks that need whole fields: the year's range and the month's length.
const char* complete_date(DateTimeFields& fields) {
  // The range check comes before the narrowing to 32 bits, which could otherwise turn a huge year
  // into a plausible one.
  if (fields.year < kMinYear || fields.year > kMaxYear) return kOutOfRange;
  fields.date.year = static_cast<std::int32_t>(fields.year);
  if (fields.date.day > days_in_month(fields.year, fields.date.month)) return kOutOfRange;
  return nullptr;
}

Result<Timestamp> to_timestamp(DateTimeFields fields) {
  if (const char* failure = complete_date(fields)) return Err(failure);
  if (fields.offset_seconds <= -kSecondsPerDay || fields.offset_seconds >= kSecondsPerDay)
    return Err(kOutOfRange);
  // A leap second is held as a second overflowing second 59 of its minute.
  const bool leap = fields.second == 60;
  const std::int64_t days = days_from_civil(fields.year, fields.date.month, fields.date.day);
  // Local time minus its offset is UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0. For
  // 23:59:60.5 the seconds stop at 59 and the nanoseconds become 1,500,000,000.
  const std::int64_t seconds = days * kSecondsPerDay + fields.hour * 3600 + fields.minute * 60 +
                               (leap ? 59 : fields.second) - fields.offset_seconds;
  const std::int64_t nanoseconds = fields.nanosecond + (leap ? kNanosPerSecond : 0);
  return Timestamp{seconds, static_cast<std::uint32_t>(nanoseconds)};
}

}  // namespace

// C++ division rounds towards zero, so one is taken off when there is a remainder and the signs
// differ: -1 / 86400 gives -1 rather than 0. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

double elapsed_ms(std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point end) {
  const auto elapsed = end - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

std::uint64_t elapsed_whole_ms(std::chrono::steady_clock::time_point start,
                               std::chrono::steady_clock::time_point end) {
  // Part milliseconds are dropped, so 1.9 ms counts as 1. `end` must not precede `start`, since
  // the count is converted to an unsigned type.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
  return static_cast<std::uint64_t>(elapsed.count());
}

Timestamp Timestamp::from_system(std::chrono::system_clock::time_point point) {
  return from_unix_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count());
}

Timestamp Timestamp::from_unix_nanos(std::int64_t nanos) {
  // Flooring keeps the nanoseconds from going negative: -1 becomes second -1 with 999,999,999
  // nanoseconds.
  const std::int64_t seconds = floor_div(nanos, kNanosPerSecond);
  return {seconds, static_cast<std::uint32_t>(nanos - seconds * kNanosPerSecond)};
}

CalendarDate utc_date(Timestamp instant) {
  return civil_from_days(floor_div(instant.seconds, kSecondsPerDay));
}

Timestamp now_utc() {
  // The acquire pairs with the release in `ScopedClock`, so a thread that sees the pointer also
  // sees the clock it points to fully built.
  if (const Clock* clock = installed_clock.load(std::memory_order_acquire)) return clock->now();
  return Timestamp::from_system(std::chrono::system_clock::now());
}

std::uint64_t now_unix_seconds() {
  const Timestamp now = now_utc();
  // A time before 1970 is reported as 0, as the unsigned result has no room for it.
  return now.seconds < 0 ? 0 : static_cast<std::uint64_t>(now.seconds);
}

// Replaces the clock for every thread and remembers the one before. Only the address is kept, so
// `clock` must outlive this object, and nested ones must end in reverse order for the right clock
// to come back.
ScopedClock::ScopedClock(const Clock& clock)
    : previous_(installed_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() {
  installed_clock.store(previous_, std::memory_order_release);
}

Timestamp ManualClock::now() const {
  return Timestamp::from_unix_nanos(nanos_.load());
}

std::int64_t ManualClock::to_nanos(Timestamp instant) {
  // A leap second maps to the same count as the second after it. The instant must lie within about
  // 292 years of 1970 for the product to fit.
  return instant.seconds * kNanosPerSecond + instant.nanoseconds;
}

std::string format_ymd(CalendarDate date) {
  char text[32];
  return std::string(text, put_ymd(text, date));
}

std::string format_ymd(Timestamp instant) {
  return format_ymd(utc_date(instant));
}

Rfc3339Text::Rfc3339Text(Timestamp instant, int fraction_digits) {
  const CalendarDate date = utc_date(instant);
  // The distance from the floored start of the day is never negative: second -1 gives 86399,
  // printed as 23:59:59 of 1969-12-31.
  const std::int64_t second_of_day =
      instant.seconds - floor_div(instant.seconds, kSecondsPerDay) * kSecondsPerDay;
  char* out = put_ymd(text_, date);
  *out++ = 'T';
  out = put_digits(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  *out++ = ':';
  // Undoes the form `to_timestamp` gives a leap second. Offsets are whole minutes, so the stored
  // second is still 59 in UTC and prints as 60.
  const bool leap = instant.nanoseconds >= kNanosPerSecond;
  out = put_digits(out, static_cast<std::uint64_t>(second_of_day % 60 + (leap ? 1 : 0)), 2);
  fraction_digits = std::clamp(fraction_digits, 0, 9);
  if (fraction_digits > 0) {
    std::uint32_t scale = 1;
    // For 3 digits the scale becomes 1,000,000, and 123,456,789 prints as 123. Digits are cut
    // rather than rounded, so a fraction never carries into the seconds.
    for (int dropped = fraction_digits; dropped < 9; ++dropped) scale *= 10;
    *out++ = '.';
    out = put_digits(out, fraction_of_second(instant) / scale, fraction_digits);
  }
  *out++ = 'Z';
  size_ = static_cast<std::size_t>(out - text_);
}

Rfc3339Text::Rfc3339Text(Timestamp instant)
    : Rfc3339Text(instant, fewest_exact_fraction_digits(fraction_of_second(instant))) {}

std::string format_rfc3339(Timestamp instant, int fraction_digits) {
  return std::string(Rfc3339Text(instant, fraction_digits).view());
}

std::string format_rfc3339(Timestamp instant) {
  return std::string(Rfc3339Text(instant).view());
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
  FieldReader reader(text);
  DateTimeFields fields;
  const char* failure = reader.date(fields);
  if (!failure) failure = reader.date_time_separator();
  if (!failure) failure = reader.time(fields);
  if (!failure) {
    reader.skip_white_space();
    // The offset is required: text that ends after the time fails as premature end of input.
    failure = reader.offset(fields.offset_seconds);
  }
  if (failure) return Err(failure);
  reader.skip_white_space();
  if (!reader.at_end()) return Err(kTooLong);
  return to_timestamp(fields);
}

Result<CalendarDate> parse_ymd(std::string_view text) {
  FieldReader reader(text);
  DateTimeFields fields;
  if (const char* failure = reader.date(fields)) return Err(failure);
  // Unlike `parse_rfc3339`, this skips no whitespace after the value, so a trailing blank is an
  // error. It is also reported ahead of a day too large for its month.
  if (!reader.at_end()) return Err(kTooLong);
  if (const char* failure = complete_date(fields)) return Err(failure);
  return fields.date;
}

}  // namespace kel::core
