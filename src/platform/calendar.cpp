/*
 * Answers calendar calls through a backend interface and turns its envelopes into JSON with
 * adapter_answer. The backend supplied here returns a fixed not-available envelope, which is a
 * successful result and not an error, so callers must look at `available`.
 */
#include "platform/calendar.h"

namespace kel::platform {

namespace {

constexpr std::string_view kBackend = "msgraph";
constexpr std::string_view kReason =
    "MS Graph / Outlook MAPI backends not yet wired. API shape is stable; downstream apps can "
    "code against it now.";

class UnwiredCalendarBackend final : public CalendarBackend {
 public:
  Result<AdapterEnvelope<CalendarInfo>, IntegrationError> list() override {
    return unavailable_envelope<CalendarInfo>(kBackend, kReason);
  }
  // The element type is what sets this answer apart from list(): it puts the empty list under
  // "events" instead of "calendars".
  Result<AdapterEnvelope<CalendarEvent>, IntegrationError> events(
      core::Timestamp, core::Timestamp, const std::vector<std::string>&) override {
    return unavailable_envelope<CalendarEvent>(kBackend, kReason);
  }
};

}  // namespace

CalendarBackend& platform_calendar_backend() {
  // One instance serves every caller; it is created on the first call and holds no data.
  static UnwiredCalendarBackend backend;
  return backend;
}

JsonAnswer calendar_list_json(CalendarBackend& backend) {
  return adapter_answer(backend.list());
}

JsonAnswer calendar_events_json(CalendarBackend& backend, core::Timestamp start,
                                core::Timestamp end, const std::vector<std::string>& calendar_ids) {
  return adapter_answer(backend.events(start, end, calendar_ids));
}

}  // namespace kel::platform
