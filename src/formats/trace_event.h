// TraceEvent: one recorded step of an executed proposal, the input of skill
// distillation and evolution.
//
// Every member may be missing, in the object form and in the array form
// alike, so an empty object and an empty array are valid events. "kind" is
// defaulted, not optional: missing gives the empty text, null is refused.
// "data" holds any JSON value (null when missing). An empty object under
// "state_before" or "state_after" is an empty map, unlike a missing or null
// one. Unknown keys are skipped.
//
// Written (as the memory engine records trajectories) with the keys in
// declaration order; `action_id` and `tool` as null when absent, the four
// numeric and state members left out when absent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "formats/record_io.h"

namespace kel::formats {

using StateMap = std::map<std::string, json::Value>;

struct TraceEvent {
  std::string kind;
  std::optional<std::string> action_id;
  std::optional<std::string> tool;
  json::Value data;  // null when missing
  std::optional<double> duration_ms;
  std::optional<StateMap> state_before;
  std::optional<StateMap> state_after;
  std::optional<double> reward;
};

}  // namespace kel::formats

template <>
struct kel::json::RecordTraits<kel::formats::TraceEvent> {
  using R = kel::formats::TraceEvent;
  static constexpr std::string_view name = "TraceEvent";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::kind>("kind").with_default(),
        field<&R::action_id>("action_id").with_default(),
        field<&R::tool>("tool").with_default(),
        field<&R::data>("data").with_default(),
        field<&R::duration_ms>("duration_ms").with_default().omitted_when_none(),
        field<&R::state_before>("state_before").with_default().omitted_when_none(),
        field<&R::state_after>("state_after").with_default().omitted_when_none(),
        field<&R::reward>("reward").with_default().omitted_when_none(),
    };
    return list;
  }
};

namespace kel::formats {

inline constexpr auto parse_trace_events_json = parse_record<std::vector<TraceEvent>>;

inline constexpr auto read_trace_event_json = read_record<TraceEvent>;

}  // namespace kel::formats
