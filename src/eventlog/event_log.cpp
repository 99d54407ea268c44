/*
 * Keeps events and spans in two deques that grow at the back and are trimmed at the front, each
 * with a count of dropped entries. That count plus an index gives a span a position that trimming
 * does not change, which is how a SpanId leads finish_span and find_span back to it. Span names
 * live in a set that is not trimmed with the spans.
 */
#include "eventlog/event_log.h"

#include <array>

#include "core/append_line.h"
#include "core/json/writer.h"

namespace kel::eventlog {
namespace {

// Indexed by the enumerator's value, so the order must match EventKind exactly. A kind added there
// needs its name at the same place here and a larger array size.
constexpr std::array<std::string_view, 22> kKindNames = {
    "proposal_received",   "action_validated", "action_rejected",  "action_executing",
    "action_succeeded",    "action_failed",    "action_skipped",   "action_retrying",
    "action_deduplicated", "policy_violation", "state_changed",    "state_snapshot",
    "state_rollback",      "skill_distilled",  "skill_evolved",    "skill_deprecated",
    "evolution_triggered", "consolidated",     "replan_attempted", "replan_proposal_received",
    "replan_rejected",     "replan_exhausted"};

// Writes the comma first, so the object must already have a member. The key is copied without
// escaping; only the text is quoted by the JSON writer.
void append_member(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":";
  json::append_quoted(out, text);
}

// The span at the id's position (the window starting at position `first`),
// or else the first in the window with its UUID (an id this log did not hand
// out); null when there is none.
template <class Spans>
auto span_in(Spans& spans, std::size_t first, const SpanId& id) -> decltype(&spans[0]) {
  // The lower bound is tested before subtracting because positions are unsigned: with first 500,
  // position 480 would wrap around, while 503 gives index 3. The UUID must match as well, since a
  // position alone could name another span.
  if (id.position >= first && id.position - first < spans.size() &&
      spans[id.position - first].span_id == id.uuid)
    return &spans[id.position - first];
  // The id of a dropped span also comes here and costs a scan of the whole window before null is
  // returned.
  for (auto& span : spans) {
    if (span.span_id == id.uuid) return &span;
  }
  return nullptr;
}

// Keeps the last `window` entries of `entries`, counting those dropped.
template <class Entries, class Count>
void keep_window(Entries& entries, std::size_t window, Count& dropped) {
  while (entries.size() > window) {
    entries.pop_front();
    ++dropped;
  }
}

}  // namespace

EventData data_of(std::string key, json::Value value) {
  EventData data;
  data.emplace(std::move(key), std::move(value));
  return data;
}

std::string_view event_kind_name(EventKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string event_json_line(const ExecutionEvent& event) {
  std::string out;
  out.reserve(128);
  out += "{\"kind\":";
  json::append_quoted(out, event_kind_name(event.kind));
  if (event.action_id) append_member(out, "action_id", *event.action_id);
  if (event.proposal_id) append_member(out, "proposal_id", *event.proposal_id);
  out += ",\"data\":{";
  bool first = true;
  // The data is a std::map, so its members come out sorted by key.
  for (const auto& [key, value] : event.data) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, key);
    out += ':';
    out += json::to_compact(value);
  }
  out += '}';
  append_member(out, "timestamp", core::format_rfc3339(event.timestamp));
  out += '}';
  return out;
}

const ExecutionEvent& EventLog::append(EventKind kind, std::optional<std::string> action_id,
                                       std::optional<std::string> proposal_id, EventData data) {
  ExecutionEvent event{kind, std::move(action_id), std::move(proposal_id), std::move(data),
                       core::now_utc()};
  // The log in memory is the record; the file is a best-effort copy of it.
  if (file_path_) (void)core::append_line(*file_path_, event_json_line(event) + '\n');
  // Moves the event only after its line has been made from it.
  events_.push_back(std::move(event));
  keep_window(events_, kEventWindow, dropped_events_);
  return events_.back();
}

SpanId EventLog::start_span(std::string_view name, const core::Uuid& trace_id,
                            std::optional<core::Uuid> parent_span_id, EventData data) {
  // Computed before the push, so it is the new span's own position. With 200 dropped and 10000
  // held it is 10200; after the trim, 201 dropped plus index 9999 is still 10200.
  const SpanId id{core::new_uuid_v4_bytes(), dropped_spans_ + spans_.size()};
  spans_.push_back(SpanRecord{trace_id, id.uuid, held_name(name), parent_span_id, std::move(data),
                              core::now_utc(), std::nullopt, SpanStatus::unset});
  keep_window(spans_, kSpanWindow, dropped_spans_);
  return id;
}

void EventLog::finish_span(const SpanId& span_id, SpanStatus status) {
  SpanRecord* span = span_in(spans_, dropped_spans_, span_id);
  if (span == nullptr) return;
  span->ended_at = core::now_utc();
  span->status = status;
}

const SpanRecord* EventLog::find_span(const SpanId& span_id) const {
  return span_in(spans_, dropped_spans_, span_id);
}

std::string_view EventLog::held_name(std::string_view name) {
  auto it = span_names_.find(name);
  if (it == span_names_.end()) it = span_names_.emplace(name).first;
  // The set keeps its strings in place when it rehashes, and no name is erased here, so the view
  // stays valid for the spans that hold it.
  return *it;
}

}  // namespace kel::eventlog
