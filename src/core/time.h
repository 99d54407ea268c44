// UTC instants, calendar dates and their text forms.
//
// A `Timestamp` is a point in time in UTC with nanosecond precision: whole
// seconds since 1970-01-01T00:00:00Z (negative before) and the nanoseconds
// within that second. A leap second read from text ("…:59:60Z") is held as
// second 59 of its minute with 1,000,000,000 nanoseconds added, so it orders
// between second 59 and the next minute and is written back as ":60". The
// text forms cover the years -262144 to 262143, the range the reader accepts.
//
// The current time comes from a process-wide `Clock`, the system clock unless
// a test installs another one with `ScopedClock`. Everything here is
// thread-safe, also during static destruction at process exit (the system
// clock is no object that could be destroyed); `ScopedClock` guards must be
// released in reverse order of installation.
#pragma once

#include "core/result.h"

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::core {

struct Timestamp {
  std::int64_t seconds = 0;       // since the Unix epoch
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999; up to 1,999,999,999 in a leap second

  static Timestamp from_system(std::chrono::system_clock::time_point point);
  static Timestamp from_unix_nanos(std::int64_t nanos);

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// A date of the proleptic Gregorian calendar, without time or zone.
struct CalendarDate {
  std::int32_t year = 1970;
  std::uint32_t month = 1;  // 1 to 12
  std::uint32_t day = 1;    // 1 to the length of the month

  friend auto operator<=>(const CalendarDate&, const CalendarDate&) = default;
};

CalendarDate utc_date(Timestamp instant);

// ---- The current time -------------------------------------------------------

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
};

// Reads the installed clock.
Timestamp now_utc();

// Whole seconds since the Unix epoch of `now_utc()`; 0 for a clock set before
// 1970.
std::uint64_t now_unix_seconds();

// Installs a clock for the lifetime of the guard; the clock must outlive it.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

// A clock that stands still until it is set or advanced.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Timestamp start = {}) : nanos_(to_nanos(start)) {}
  Timestamp now() const override;
  void set(Timestamp instant) { nanos_.store(to_nanos(instant)); }
  void advance(std::chrono::nanoseconds step) { nanos_.fetch_add(step.count()); }

 private:
  static std::int64_t to_nanos(Timestamp instant);
  std::atomic<std::int64_t> nanos_;
};

// ---- Arithmetic and durations ------------------------------------------------

// `a / b` rounded toward negative infinity (days and minutes of instants before 1970);
// `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

// The milliseconds from `start` to `end` of the steady clock with their fraction, as whole
// seconds plus nanoseconds over 10^9, times 1000.
double elapsed_ms(std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point end);
// The whole milliseconds from `start` to `end` (not earlier), truncated.
std::uint64_t elapsed_whole_ms(std::chrono::steady_clock::time_point start,
                               std::chrono::steady_clock::time_point end);

// ---- Text forms ------------------------------------------------------------

// RFC 3339 in UTC with the suffix "Z": "2024-05-01T12:30:00Z", and a fraction
// of a second only when it is not zero, with 3, 6 or 9 digits, the fewest that
// hold it exactly ("…:00.250Z", "…:00.000001Z", "…:00.000000001Z").
std::string format_rfc3339(Timestamp instant);

// The same with exactly `fraction_digits` (0, 3, 6 or 9) digits, the fraction
// truncated.
std::string format_rfc3339(Timestamp instant, int fraction_digits);

// The text of format_rfc3339 held in place, for writers that copy it on at
// once (no allocation).
class Rfc3339Text {
 public:
  Rfc3339Text(Timestamp instant, int fraction_digits);
  explicit Rfc3339Text(Timestamp instant);
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[48];  // the widest year (a sign and ten digits) and every other field fit
  std::size_t size_ = 0;
};

// "%Y-%m-%d": four-digit year (years outside 0 to 9999 with a sign and at
// least five digits), two-digit month and day.
std::string format_ymd(CalendarDate date);
std::string format_ymd(Timestamp instant);  // the UTC date of the instant

// Reads an RFC 3339 date and time with the lenient forms: "T", "t" or a space
// between date and time; fields of fewer digits and years with a sign and more
// digits; any number of fraction digits (kept to the nanosecond); whitespace
// before the fields, the '-' and ':' separators and the offset, and at the
// end; the offset "Z", "z", "UTC" in any letter case, or a sign ("+", "-" or
// U+2212), two hour digits, optionally ':' or whitespace, two minute digits,
// below 24 hours. The instant is converted to UTC. A failure is one of
// "premature end of input", "input contains invalid characters", "trailing
// input" or "input is out of range" (a field, the day of the month, the
// offset). A second 60 is a leap second, in any minute.
Result<Timestamp> parse_rfc3339(std::string_view text);

// Reads a date written "%Y-%m-%d" with the leniency above (nothing may follow
// the day), failing with the texts above.
Result<CalendarDate> parse_ymd(std::string_view text);

}  // namespace kel::core
