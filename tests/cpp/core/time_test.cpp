/*
 * Pins down UTC timestamps as text, calendar dates, the replaceable clock and the small arithmetic
 * helpers. Tables of instants and texts drive the formatter and the parser, and the writer's table
 * is also read back, so each of its rows must survive a round trip. Inputs that must fail go
 * through one shared helper that compares the exact error text. An instant is a pair of whole
 * seconds since 1970 and nanoseconds counted forward from that second; a nanosecond part of a full
 * second or more marks a leap second.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace kel::core {
namespace {

constexpr std::int64_t kMay1Noon = 1714564800;  // 2024-05-01T12:00:00Z

// An input that must be rejected, with the exact error text the parser has to give for it.
struct FailingText {
  const char* text;
  const char* error;
};

// Taking the array by reference lets the compiler deduce N, and the parser is a template parameter
// because the two parsers passed in return different value types. The ASSERT leaves only this
// helper, so an input that parses by mistake skips the remaining rows but not the rest of the
// calling test.
template <class Parse, std::size_t N>
void expect_failures(Parse parse, const FailingText (&cases)[N]) {
  for (const auto& c : cases) {
    auto read = parse(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

// Fractions come in groups of three digits: 250'000'000 ns is written .250 rather than .25, and
// 1'000 ns needs six digits, .000001. Before 1970 the nanoseconds still count forward, so {-1,
// 999'999'999} is one nanosecond before the epoch. Years outside 0000 to 9999 get a sign, which
// the reader must accept too.
TEST(Rfc3339Writer, UsesTheFewestExactFractionDigitsAndZ) {
  const struct {
    Timestamp instant;
    const char* text;
  } cases[] = {
      {{kMay1Noon, 0}, "2024-05-01T12:00:00Z"},
      {{kMay1Noon, 250'000'000}, "2024-05-01T12:00:00.250Z"},
      {{kMay1Noon, 123'456'000}, "2024-05-01T12:00:00.123456Z"},
      {{kMay1Noon, 1'000}, "2024-05-01T12:00:00.000001Z"},
      {{kMay1Noon, 1}, "2024-05-01T12:00:00.000000001Z"},
      {{-1, 999'999'999}, "1969-12-31T23:59:59.999999999Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219200 - 86400, 0}, "-0001-12-31T00:00:00Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      // Leap seconds: second 59 overflowing into a second 60.
      {{1483228799, 1'000'000'000}, "2016-12-31T23:59:60Z"},
      {{kMay1Noon + 59, 1'500'000'000}, "2024-05-01T12:00:60.500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.instant), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.instant) << c.text;
  }
}

// With a digit count the fraction is cut, not rounded: six digits of 123'456'789 ns give .123456,
// where rounding would give .123457.
TEST(Rfc3339Writer, FixedDigitsTruncate) {
  const Timestamp instant{kMay1Noon, 123'456'789};
  EXPECT_EQ(format_rfc3339(instant, 0), "2024-05-01T12:00:00Z");
  EXPECT_EQ(format_rfc3339(instant, 3), "2024-05-01T12:00:00.123Z");
  EXPECT_EQ(format_rfc3339(instant, 6), "2024-05-01T12:00:00.123456Z");
  EXPECT_EQ(format_rfc3339(instant, 9), "2024-05-01T12:00:00.123456789Z");
  // A fixed count keeps its zeros, while the same instant without a count is written with no
  // fraction.
  EXPECT_EQ(format_rfc3339({kMay1Noon, 0}, 3), "2024-05-01T12:00:00.000Z");
}

// An offset is subtracted to reach UTC: 14:30 at +02:00 is 12:30, which is noon plus 1800 s, and
// 12:00 at +0530 is noon minus 19800 s. U+2212 counts as a minus sign, and a tenth fraction digit
// is dropped. A short year is taken literally, so 24 is the year 24. Second 60 is stored as second
// 59 plus 1'000'000'000 ns, also when the offset moves it to another hour.
TEST(Rfc3339Reader, AcceptsLenientFormsAndConvertsToUtc) {
  const struct {
    const char* text;
    Timestamp instant;
  } cases[] = {
      {"2024-05-01 14:30:00.25+02:00", {kMay1Noon + 1800, 250'000'000}},
      {"2024-05-01t12:00:00 utc", {kMay1Noon, 0}},
      {"2024-05-01T12:00:00UTC", {kMay1Noon, 0}},
      {"2024-05-01T12:00:00+0530", {kMay1Noon - 19800, 0}},
      {"2024-05-01T12:00:00Z ", {kMay1Noon, 0}},
      {"2024-05-01T12:00:00z", {kMay1Noon, 0}},
      {"2024-05-01T12:00:00\u221201:01", {kMay1Noon + 3660, 0}},
      {"2024-05-01T12:00:00 -01 01", {kMay1Noon + 3660, 0}},
      {"2024-05-01T00:00:00+01:00", {1714518000, 0}},
      {"2024-05-01T12:00:00.1234567891Z", {kMay1Noon, 123'456'789}},
      {"2024-02-29T00:00:00Z", {1709164800, 0}},
      {"1969-12-31T23:59:59.5Z", {-1, 500'000'000}},
      {" 2024 - 05-01T 12 :00:00Z", {kMay1Noon, 0}},
      {"24-5-1T1:2:3Z", {-61399378677, 0}},
      {"2024-05-01T12:00:60Z", {kMay1Noon + 59, 1'000'000'000}},
      {"2017-01-01T00:59:60.25+01:00", {1483228799, 1'250'000'000}},
  };
  for (const auto& c : cases) {
    auto read = parse_rfc3339(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.instant) << c.text;
  }
}

// The text depends on how the input breaks: running out is premature, a wrong character is
// invalid, and a well-formed number can still be out of range. Offset hours need two digits, so
// +5:00 is invalid although the date fields accept one digit. Second 60 is allowed as a leap
// second, 61 is not.
TEST(Rfc3339Reader, FailsWithTheParserTexts) {
  const FailingText cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00+05", "premature end of input"},
      {"2024-05-01T12:00:00.", "premature end of input"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024/05/01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00Y", "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00+5:00", "input contains invalid characters"},
      {"2024-05-01T12:00:00Z x", "trailing input"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"2024-05-01T12:00:00+05:60", "input is out of range"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2024-05-01T25:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
  };
  expect_failures(parse_rfc3339, cases);
}

// One second before the epoch must give the previous day, so the day count has to round down and
// not toward zero. A leading space is accepted here but a trailing one is not, unlike in
// parse_rfc3339.
TEST(CalendarDates, WriteAndReadYearMonthDay) {
  EXPECT_EQ(format_ymd(Timestamp{-1, 0}), "1969-12-31");
  EXPECT_EQ(format_ymd(Timestamp{kMay1Noon, 0}), "2024-05-01");
  for (const char* text : {"2024-05-01", " 2024-05-01"}) {
    auto date = parse_ymd(text);
    ASSERT_TRUE(date.ok()) << text;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*date, (CalendarDate{2024, 5, 1}));
  }
  const FailingText failures[] = {
      {"2024-05-01T12:00:00Z", "trailing input"},     {"2024-05-01 ", "trailing input"},
      {"2024-02-30", "input is out of range"},        {"2024-05", "premature end of input"},
      {"May 1", "input contains invalid characters"},
  };
  expect_failures(parse_ymd, failures);
}

TEST(Clock, AnInstalledClockReplacesTheSystemClockForItsLifetime) {
  {
    ManualClock clock(Timestamp{kMay1Noon, 5});
    // Declared after the clock it refers to, so it is destroyed first and the clock is uninstalled
    // while it still exists.
    ScopedClock installed(clock);
    EXPECT_EQ(now_utc(), (Timestamp{kMay1Noon, 5}));
    clock.advance(std::chrono::milliseconds(1500));
    // 1500 ms is one second and 500'000'000 ns, added to the 5 ns already there.
    EXPECT_EQ(now_utc(), (Timestamp{kMay1Noon + 1, 500'000'005}));
    EXPECT_EQ(now_unix_seconds(), static_cast<std::uint64_t>(kMay1Noon + 1));
    clock.set(Timestamp{-10, 0});
    EXPECT_EQ(now_unix_seconds(), 0u);  // before 1970
  }
  // The scope has ended, so this reads the system clock; it holds on a machine whose date is later
  // than the constant.
  EXPECT_GT(now_utc().seconds, kMay1Noon);
}

// Plain C++ division truncates, giving -3 for -7 / 2, while the floor is -4. Exact quotients must
// not be lowered: -60 / 60 stays -1, and -61 / 60 becomes -2.
TEST(TimeArithmetic, FloorDivisionRoundsTowardNegativeInfinity) {
  const struct {
    std::int64_t a, b, quotient;
  } cases[] = {
      {7, 2, 3},   {-7, 2, -4}, {7, -2, -4},  {-7, -2, 3},   {6, 3, 2},
      {-6, 3, -2}, {0, 5, 0},   {-1, 60, -1}, {-60, 60, -1}, {-61, 60, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(floor_div(c.a, c.b), c.quotient) << c.a << " / " << c.b;
}

// Fixed time points make the result exact without sleeping: 2 s plus 1500 us is 2001.5 ms,
// truncated to 2001. Anything below one millisecond, such as 999 us, counts as 0 whole
// milliseconds.
TEST(TimeArithmetic, ElapsedMillisecondsKeepTheirFractionOrAreTruncated) {
  const std::chrono::steady_clock::time_point start{std::chrono::seconds(1000)};
  const auto end = start + std::chrono::seconds(2) + std::chrono::microseconds(1500);
  EXPECT_DOUBLE_EQ(elapsed_ms(start, end), 2001.5);
  EXPECT_EQ(elapsed_whole_ms(start, end), 2001u);
  EXPECT_EQ(elapsed_ms(start, start), 0.0);
  EXPECT_EQ(elapsed_whole_ms(start, start + std::chrono::microseconds(999)), 0u);
}

}  // namespace
}  // namespace kel::core
