// Cron expressions of five fields, matched in UTC.
//
// `parse_cron` reads minute, hour, day of month, month and day of week,
// separated by white space. A field is a comma-separated list of `*`, a
// number or a range `a-b`, each of `*` and ranges optionally followed by a
// step `/n`; day of week runs 0-7 with both 0 and 7 Sunday. A failure names
// the field and what is wrong with it; so does an expression whose day fields
// match no date at all (the 30th of February), which would otherwise never
// run.
//
// `next_cron_match` gives the first whole minute strictly after an instant at
// which the schedule matches. As in cron(8), when both day fields are
// restricted a day matching either counts; a day field that starts with `*`
// (also `*/2`) counts as unrestricted, and then a day must match both.
#pragma once

#include <bitset>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "core/time.h"

namespace kel::scheduler {

struct CronSchedule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1-31
  std::bitset<13> months;         // 1-12
  std::bitset<7> days_of_week;    // 0 (Sunday) to 6
  bool day_of_month_star = false;
  bool day_of_week_star = false;
};

// Whether a schedule text has the shape of a cron expression: five fields.
bool is_cron_expression(std::string_view text);

Result<CronSchedule> parse_cron(std::string_view text);

std::optional<core::Timestamp> next_cron_match(const CronSchedule& cron, core::Timestamp after);

}  // namespace kel::scheduler
