/*
 * Answers questions about health data as JSON and reads calendar dates out of JSON. Each JSON
 * function makes one backend call and hands its Result to adapter_answer, with no check of the
 * range. The backend here holds no data and gives successful but unavailable answers, so callers
 * must look at available and not only for an error.
 */
#include "platform/health.h"

namespace kel::platform {

namespace {

constexpr std::string_view kBackend = "vendor";
constexpr std::string_view kReason =
    "No OS-level wearable registry on this platform. Vendor OAuth clients (Fitbit / Garmin / "
    "Oura / Whoop / Polar) not yet wired. API shape is stable; credentials live in kel-secrets, "
    "discovery in kel-accounts.";
constexpr std::string_view kGuidance =
    "No OS-level wearable API on this platform. Store vendor OAuth tokens (Fitbit / Garmin / "
    "Oura / Whoop / Polar) via `kel secret put` and the adapter will pick them up once it lands.";

class UnwiredHealthBackend final : public HealthBackend {
 public:
  Result<HealthStatus, HealthError> status() override {
    // The order matters: the first false is available, the second is paired, and swapping kReason
    // with kGuidance would still compile.
    return HealthStatus{false, std::string(kBackend), std::string(kReason), false,
                        std::string(kGuidance)};
  }
  Result<AdapterEnvelope<SleepWindow>, HealthError> sleep(core::Timestamp,
                                                          core::Timestamp) override {
    return unavailable_envelope<SleepWindow>(kBackend, kReason);
  }
  Result<AdapterEnvelope<WorkoutRecord>, HealthError> workouts(core::Timestamp,
                                                               core::Timestamp) override {
    return unavailable_envelope<WorkoutRecord>(kBackend, kReason);
  }
  Result<AdapterEnvelope<ActivityDay>, HealthError> activity(core::CalendarDate,
                                                             core::CalendarDate) override {
    return unavailable_envelope<ActivityDay>(kBackend, kReason);
  }
};

}  // namespace

// Reads a JSON string, then parses it as a date. A failure of the string codec is passed on as it
// is, a text that parse_ymd rejects becomes a custom JSON error, and out is written only after
// both steps succeed.
json::ReadStatus YmdText::read(json::Deserializer& de, core::CalendarDate& out) {
  std::string text;
  if (auto s = json::Codec<std::string>::read(de, text); !s) return s;
  auto date = core::parse_ymd(text);
  if (!date) return json::read_fail(json::custom_error(std::move(date).error()));
  out = *date;
  return json::read_ok();
}

HealthBackend& platform_health_backend() {
  // Built on the first call and shared by all callers; it has no data members, so nothing carries
  // over between calls.
  static UnwiredHealthBackend backend;
  return backend;
}

JsonAnswer health_status_json(HealthBackend& backend) {
  return adapter_answer(backend.status());
}

JsonAnswer health_sleep_json(HealthBackend& backend, core::Timestamp start, core::Timestamp end) {
  return adapter_answer(backend.sleep(start, end));
}

JsonAnswer health_workouts_json(HealthBackend& backend, core::Timestamp start,
                                core::Timestamp end) {
  return adapter_answer(backend.workouts(start, end));
}

JsonAnswer health_activity_json(HealthBackend& backend, core::CalendarDate start,
                                core::CalendarDate end) {
  return adapter_answer(backend.activity(start, end));
}

}  // namespace kel::platform
