// The calendar adapter: the calendars and the events in a time range, over
// the calendar backend of this system.
//
// On Linux the backend ("msgraph") is not wired: both calls answer with its
// not-available envelope and a fixed reason, whatever the arguments (a start
// after the end included; nothing is checked). Event times are written as
// RFC 3339 in UTC with "Z" and a fraction only when it is not zero.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/time_codec.h"
#include "core/time.h"
#include "platform/adapter_envelope.h"

namespace kel::platform {

struct CalendarInfo {
  std::string id;
  std::string title;
  std::optional<std::string> source;
  std::optional<std::string> color;
  bool writable = false;
};

struct CalendarEvent {
  std::string id;
  std::string calendar_id;
  std::string title;
  core::Timestamp start;
  core::Timestamp end;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::vector<std::string> attendees;
};

template <>
struct ListKey<CalendarInfo> {
  static constexpr std::string_view key = "calendars";
};
template <>
struct ListKey<CalendarEvent> {
  static constexpr std::string_view key = "events";
};

class CalendarBackend {
 public:
  virtual ~CalendarBackend() = default;
  virtual Result<AdapterEnvelope<CalendarInfo>, IntegrationError> list() = 0;
  virtual Result<AdapterEnvelope<CalendarEvent>, IntegrationError> events(
      core::Timestamp start, core::Timestamp end, const std::vector<std::string>& calendar_ids) = 0;
};

CalendarBackend& platform_calendar_backend();

JsonAnswer calendar_list_json(CalendarBackend& backend);
JsonAnswer calendar_events_json(CalendarBackend& backend, core::Timestamp start,
                                core::Timestamp end, const std::vector<std::string>& calendar_ids);

}  // namespace kel::platform

template <>
struct kel::json::RecordTraits<kel::platform::CalendarInfo> {
  using R = kel::platform::CalendarInfo;
  static constexpr std::string_view name = "CalendarInfo";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::id>("id"),       field<&R::title>("title"),       field<&R::source>("source"),
        field<&R::color>("color"), field<&R::writable>("writable"),
    };
    return list;
  }
};

template <>
struct kel::json::RecordTraits<kel::platform::CalendarEvent> {
  using R = kel::platform::CalendarEvent;
  static constexpr std::string_view name = "CalendarEvent";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::id>("id"),
        field<&R::calendar_id>("calendar_id"),
        field<&R::title>("title"),
        field<&R::start>("start"),
        field<&R::end>("end"),
        field<&R::all_day>("all_day"),
        field<&R::location>("location"),
        field<&R::notes>("notes"),
        field<&R::attendees>("attendees"),
    };
    return list;
  }
};
