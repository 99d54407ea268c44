// Cron expressions: what each field accepts and refuses, and the next
// matching minute on fixed instants across month ends, leap days, steps and
// the two day fields.
#include "scheduler/cron_schedule.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::scheduler {
namespace {

core::Timestamp at(const std::string& text) {
  return core::parse_rfc3339(text).value();
}

std::string next_after(const std::string& expression, const std::string& instant) {
  auto cron = parse_cron(expression);
  if (!cron) return "refused: " + cron.error();
  const auto next = next_cron_match(cron.value(), at(instant));
  return next ? core::format_rfc3339(*next) : "never";
}

TEST(NextCronMatch, FindsTheFirstMatchingMinuteStrictlyAfter) {
  const struct {
    const char* expression;
    const char* after;
    const char* next;
  } cases[] = {
      // Whole minutes only, strictly after the instant.
      {"* * * * *", "2024-05-01T12:30:00Z", "2024-05-01T12:31:00Z"},
      {"* * * * *", "2024-05-01T12:30:59.999Z", "2024-05-01T12:31:00Z"},
      {"0 9 * * *", "2024-05-01T08:59:30Z", "2024-05-01T09:00:00Z"},
      {"0 9 * * *", "2024-05-01T09:00:00Z", "2024-05-02T09:00:00Z"},
      // Steps and lists.
      {"*/15 * * * *", "2024-05-01T12:31:00Z", "2024-05-01T12:45:00Z"},
      {"10-50/20 * * * *", "2024-05-01T12:31:00Z", "2024-05-01T12:50:00Z"},
      {"5,7 */6 * * *", "2024-05-01T13:00:00Z", "2024-05-01T18:05:00Z"},
      // Month ends and the year's end.
      {"0 0 31 * *", "2024-04-01T00:00:00Z", "2024-05-31T00:00:00Z"},
      {"30 23 L * *", "2024-04-01T00:00:00Z",
       "refused: day of month field 'L': 'L' is not a number"},
      {"0 0 1 1 *", "2024-12-31T23:59:00Z", "2025-01-01T00:00:00Z"},
      // Leap days: the next 29th of February is years away.
      {"0 12 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T12:00:00Z"},
      {"0 12 29 2 *", "2096-03-01T00:00:00Z", "2104-02-29T12:00:00Z"},
      // Both day fields restricted: either matches (1 May 2024 is a Wednesday).
      {"0 0 15 * 1", "2024-05-01T00:00:00Z", "2024-05-06T00:00:00Z"},
      {"0 0 2 * 5", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"},
      // A day field starting with * is unrestricted, so both must match.
      {"0 0 */2 * 1", "2024-05-01T00:00:00Z", "2024-05-13T00:00:00Z"},
      {"0 0 13 * */7", "2024-05-01T00:00:00Z", "2024-10-13T00:00:00Z"},
      {"0 0 * * 1", "2024-05-01T00:00:00Z", "2024-05-06T00:00:00Z"},
      // Sunday is 0 and 7; ranges may end at 7.
      {"0 0 * * 7", "2024-05-01T00:00:00Z", "2024-05-05T00:00:00Z"},
      {"0 0 * * 6-7", "2024-05-01T00:00:00Z", "2024-05-04T00:00:00Z"},
      // Before 1970.
      {"0 0 1 * *", "1969-12-15T00:00:00Z", "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_after(c.expression, c.after), c.next) << c.expression << " after " << c.after;
}

TEST(ParseCron, NamesTheBadFieldAndWhatIsWrong) {
  const struct {
    const char* expression;
    const char* error;
  } cases[] = {
      {"60 * * * *", "minute field '60': 60 is out of range 0-59"},
      {"* 24 * * *", "hour field '24': 24 is out of range 0-23"},
      {"* * 0 * *", "day of month field '0': 0 is out of range 1-31"},
      {"* * * 13 *", "month field '13': 13 is out of range 1-12"},
      {"* * * * 8", "day of week field '8': 8 is out of range 0-7"},
      {"* * * * 99999999999", "day of week field '99999999999': 99999999999 is out of range 0-7"},
      {"* * * jan *", "month field 'jan': 'jan' is not a number"},
      {"-5 * * * *", "minute field '-5': '' is not a number"},
      {"5-1 * * * *", "minute field '5-1': the range '5-1' runs backwards"},
      {"*/0 * * * *", "minute field '*/0': the step '0' is not a number of 1 or more"},
      {"*/ * * * *", "minute field '*/': the step '' is not a number of 1 or more"},
      {"5/10 * * * *", "minute field '5/10': a step needs * or a range before it"},
      {"1,,2 * * * *", "minute field '1,,2': a list item is empty"},
      {"0 0 30 2 *", "day of month field '30' never falls in month field '2'"},
      {"0 0 31 4,6,9,11 *", "day of month field '31' never falls in month field '4,6,9,11'"},
      {"* * * *", "expected 5 fields, found 4"},
  };
  for (const auto& c : cases) {
    auto cron = parse_cron(c.expression);
    ASSERT_FALSE(cron) << c.expression;
    EXPECT_EQ(cron.error(), c.error) << c.expression;
  }
  // With the day of week restricted too, the 30th of February is no obstacle.
  EXPECT_TRUE(parse_cron("0 0 30 2 1"));
  // Huge steps take only the first value.
  EXPECT_EQ(parse_cron("*/99999999999 * * * *").value().minutes.count(), 1u);
}

TEST(IsCronExpression, CountsFiveFields) {
  EXPECT_TRUE(is_cron_expression("0 9 * * *"));
  EXPECT_TRUE(is_cron_expression("\t0 9\u3000* * *\n"));
  EXPECT_FALSE(is_cron_expression("0 9 * *"));
  EXPECT_FALSE(is_cron_expression("0 9 * * * *"));
  EXPECT_FALSE(is_cron_expression("5m"));
}

}  // namespace
}  // namespace kel::scheduler
