// The health adapter: the state of the health backend, sleep windows,
// workouts and daily activity in a range, over the health backend of this
// system.
//
// On Linux the backend ("vendor") is not wired: every call answers with its
// not-available envelope and a fixed reason (the status adds that nothing
// is paired and where vendor tokens belong), whatever the range. Times are
// written as RFC 3339 in UTC, dates as "%Y-%m-%d"; 32-bit floats are widened
// to 64 bits before they are written, non-finite ones as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/time_codec.h"
#include "core/time.h"
#include "platform/adapter_envelope.h"

namespace kel::platform {

struct HealthStatus {
  bool available = false;
  std::string backend;
  std::optional<std::string> reason;
  // Separate from available, so the type can also express a backend that works but has nothing
  // paired.
  bool paired = false;
  std::optional<std::string> guidance;
};

// One stretch of sleep between two instants. The optional members let a backend leave out a figure
// it does not have, which a plain 0 could not express.
struct SleepWindow {
  core::Timestamp start;
  core::Timestamp end;
  std::optional<std::uint32_t> asleep_duration_minutes;
  // Minutes keyed by stage name. The map iterates in key order, so "deep" comes before "rem"
  // whichever was inserted first; having no stages is an empty map, not an absent one.
  std::map<std::string, std::uint32_t> stage_minutes;
  std::optional<float> confidence;
  std::optional<std::string> source;
};

// Units are part of the member names (meters, kcal, bpm) and of the JSON keys, so a change of unit
// needs a new name in both places.
struct WorkoutRecord {
  std::string id;
  std::string activity_type;
  core::Timestamp start;
  core::Timestamp end;
  std::optional<double> distance_meters;
  std::optional<double> active_energy_kcal;
  std::optional<std::uint32_t> avg_heart_rate_bpm;
  std::optional<std::uint32_t> max_heart_rate_bpm;
  std::optional<std::string> source;
};

struct ActivityDay {
  core::CalendarDate date;
  std::optional<std::uint32_t> steps;
  std::optional<double> active_energy_kcal;
  std::optional<double> resting_energy_kcal;
  std::optional<std::uint32_t> standing_minutes;
  std::optional<std::uint32_t> exercise_minutes;
  std::optional<std::uint32_t> move_minutes;
  std::optional<std::uint32_t> resting_heart_rate_bpm;
  // Held as a 32-bit float: 42.1 is stored as about 42.0999985, and widening it for output keeps
  // that rounding.
  std::optional<float> hrv_ms;
  std::optional<std::string> source;
};

// The key is chosen at compile time from the row type and differs from the record name: "windows"
// here, "SleepWindow" in RecordTraits.
template <>
struct ListKey<SleepWindow> {
  static constexpr std::string_view key = "windows";
};
template <>
struct ListKey<WorkoutRecord> {
  static constexpr std::string_view key = "workouts";
};
template <>
struct ListKey<ActivityDay> {
  static constexpr std::string_view key = "days";
};

// The entries are told apart by position alone, so their order must hold. Each ends in a colon and
// a space, ready for a detail text to follow directly.
struct HealthTexts {
  static constexpr std::array<std::string_view, 3> prefixes = {
      "health backend not available: ", "health backend error: ", "not yet implemented: "};
};

// The error a health backend may return; the codes of IntegrationError,
// the health adapter's own display texts.
using HealthError = BackendError<HealthTexts>;

inline std::string health_error_json(const HealthError& error) {
  return error_json(error);
}

// Sleep and workouts take instants while activity takes dates, matching the members of their rows.
// An implementation can report a missing source inside a successful answer or return a
// HealthError; callers have to handle both.
class HealthBackend {
 public:
  virtual ~HealthBackend() = default;
  virtual Result<HealthStatus, HealthError> status() = 0;
  virtual Result<AdapterEnvelope<SleepWindow>, HealthError> sleep(core::Timestamp start,
                                                                  core::Timestamp end) = 0;
  virtual Result<AdapterEnvelope<WorkoutRecord>, HealthError> workouts(core::Timestamp start,
                                                                       core::Timestamp end) = 0;
  virtual Result<AdapterEnvelope<ActivityDay>, HealthError> activity(core::CalendarDate start,
                                                                     core::CalendarDate end) = 0;
};

HealthBackend& platform_health_backend();

JsonAnswer health_status_json(HealthBackend& backend);
JsonAnswer health_sleep_json(HealthBackend& backend, core::Timestamp start, core::Timestamp end);
JsonAnswer health_workouts_json(HealthBackend& backend, core::Timestamp start, core::Timestamp end);
JsonAnswer health_activity_json(HealthBackend& backend, core::CalendarDate start,
                                core::CalendarDate end);

// A calendar date as its "%Y-%m-%d" text.
struct YmdText {
  static json::ReadStatus read(json::Deserializer& de, core::CalendarDate& out);
  // Defined in the header because it is a template over the sink. It emits one string, and
  // format_ymd must stay in step with the parse_ymd that read uses, or written dates could not be
  // read back.
  template <class Sink>
  static void write(Sink& w, const core::CalendarDate& date) {
    w.string(core::format_ymd(date));
  }
};

}  // namespace kel::platform

template <>
struct kel::json::RecordTraits<kel::platform::HealthStatus> {
  using R = kel::platform::HealthStatus;
  static constexpr std::string_view name = "HealthStatus";
  static const FieldList<R>& fields() {
    // Built once, on the first call, and returned by reference, so it stays valid for later
    // callers. Each string is the JSON key, independent of the member: renaming a member leaves
    // the key alone, while editing the string changes it for clients.
    static const FieldList<R> list = {
        field<&R::available>("available"), field<&R::backend>("backend"),
        field<&R::reason>("reason"),       field<&R::paired>("paired"),
        field<&R::guidance>("guidance"),
    };
    return list;
  }
};

template <>
struct kel::json::RecordTraits<kel::platform::SleepWindow> {
  using R = kel::platform::SleepWindow;
  static constexpr std::string_view name = "SleepWindow";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::start>("start"),
        field<&R::end>("end"),
        field<&R::asleep_duration_minutes>("asleep_duration_minutes"),
        field<&R::stage_minutes>("stage_minutes"),
        field<&R::confidence>("confidence"),
        field<&R::source>("source"),
    };
    return list;
  }
};

template <>
struct kel::json::RecordTraits<kel::platform::WorkoutRecord> {
  using R = kel::platform::WorkoutRecord;
  static constexpr std::string_view name = "WorkoutRecord";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::id>("id"),
        field<&R::activity_type>("activity_type"),
        field<&R::start>("start"),
        field<&R::end>("end"),
        field<&R::distance_meters>("distance_meters"),
        field<&R::active_energy_kcal>("active_energy_kcal"),
        field<&R::avg_heart_rate_bpm>("avg_heart_rate_bpm"),
        field<&R::max_heart_rate_bpm>("max_heart_rate_bpm"),
        field<&R::source>("source"),
    };
    return list;
  }
};

template <>
struct kel::json::RecordTraits<kel::platform::ActivityDay> {
  using R = kel::platform::ActivityDay;
  static constexpr std::string_view name = "ActivityDay";
  static const FieldList<R>& fields() {
    // Only date names a codec, YmdText, so a day goes out as "2024-03-09" with no time part; the
    // other fields use the default for their type.
    static const FieldList<R> list = {
        field<&R::date, kel::platform::YmdText>("date"),
        field<&R::steps>("steps"),
        field<&R::active_energy_kcal>("active_energy_kcal"),
        field<&R::resting_energy_kcal>("resting_energy_kcal"),
        field<&R::standing_minutes>("standing_minutes"),
        field<&R::exercise_minutes>("exercise_minutes"),
        field<&R::move_minutes>("move_minutes"),
        field<&R::resting_heart_rate_bpm>("resting_heart_rate_bpm"),
        field<&R::hrv_ms>("hrv_ms"),
        field<&R::source>("source"),
    };
    return list;
  }
};
