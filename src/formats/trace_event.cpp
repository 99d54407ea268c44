/*
 * Reads trace events from JSON, either a list from text or a single event from an open
 * deserializer.
 */
#include "formats/trace_event.h"

namespace kel::formats {

json::ReadResult<std::vector<TraceEvent>> parse_trace_events_json(std::string_view text) {
  return json::read_text<std::vector<TraceEvent>>(text);
}

json::ReadStatus read_trace_event_json(json::Deserializer& de, TraceEvent& out) {
  return json::Codec<TraceEvent>::read(de, out);
}

}  // namespace kel::formats
