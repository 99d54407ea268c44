// EventLog: the execution log of an engine runtime.
//
// An append-only record of ExecutionEvents and of SpanRecords (named, nested
// time intervals). In memory the log keeps a window: the most recent
// kEventWindow events and kSpanWindow spans; older ones are dropped as new
// ones come, so a runtime that runs for days holds a window, not its history.
// `event_count` still counts every event ever appended. When made with a file
// path, every event is also appended to that file as one line of compact
// JSON, written with a single call on a file opened for that event alone and
// closed after it; a file that cannot be opened or written loses the line,
// never the in-memory event. Spans stay in memory. Their ids are held as UUIDs
// (`core::uuid_text` gives the 36-character form) and their names once per
// distinct name; the SpanId a span start returns carries the span's position,
// so finishing it needs no search. Finishing a span that has left the window
// changes nothing. References to events and spans stay valid until they leave
// the window.
// Thread safety: none of its own. The engine runtime keeps the log behind an
// asynchronous mutex and every caller holds it for one operation.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/ids.h"
#include "core/json/value.h"
#include "core/time.h"

namespace kel::eventlog {

enum class EventKind : std::uint8_t {
  proposal_received,
  action_validated,
  action_rejected,
  action_executing,
  action_succeeded,
  action_failed,
  action_skipped,
  action_retrying,
  action_deduplicated,
  policy_violation,
  state_changed,
  state_snapshot,
  state_rollback,
  skill_distilled,
  skill_evolved,
  skill_deprecated,
  evolution_triggered,
  consolidated,
  replan_attempted,
  replan_proposal_received,
  replan_rejected,
  replan_exhausted,
};

// The kind's JSON name, "proposal_received" and so on.
std::string_view event_kind_name(EventKind kind);

enum class SpanStatus : std::uint8_t { ok = 0, error = 1, unset = 2 };

using EventData = std::map<std::string, json::Value>;

// Data of one member, the value moved in (a braced list copies its values).
EventData data_of(std::string key, json::Value value);

struct ExecutionEvent {
  EventKind kind;
  std::optional<std::string> action_id;
  std::optional<std::string> proposal_id;
  EventData data;
  core::Timestamp timestamp;
};

struct SpanRecord {
  core::Uuid trace_id;
  core::Uuid span_id;
  std::string_view name;  // held by the log
  std::optional<core::Uuid> parent_span_id;
  EventData data;
  core::Timestamp started_at;
  std::optional<core::Timestamp> ended_at;
  SpanStatus status = SpanStatus::unset;
};

// What `start_span` returns: the new span's id and where the log keeps it.
struct SpanId {
  core::Uuid uuid;
  std::size_t position = 0;
};

// The event's line without its line feed: "kind", then "action_id" and
// "proposal_id" when present, "data" and "timestamp" (RFC 3339, UTC).
std::string event_json_line(const ExecutionEvent& event);

// How many of the most recent events and spans a log keeps in memory.
inline constexpr std::size_t kEventWindow = 10000;
inline constexpr std::size_t kSpanWindow = 10000;

class EventLog {
 public:
  explicit EventLog(std::optional<std::filesystem::path> file_path = std::nullopt)
      : file_path_(std::move(file_path)) {}
  // Moving keeps the span names where they are; a copy would point into the
  // original's, so there is none.
  EventLog(EventLog&&) = default;
  EventLog& operator=(EventLog&&) = default;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  const ExecutionEvent& append(EventKind kind, std::optional<std::string> action_id,
                               std::optional<std::string> proposal_id, EventData data);
  // Starts a span with a fresh UUID v4 id and returns the id.
  SpanId start_span(std::string_view name, const core::Uuid& trace_id,
                    std::optional<core::Uuid> parent_span_id, EventData data);
  // Ends the first span with that id (again, when it is already finished); an
  // unknown id changes nothing.
  void finish_span(const SpanId& span_id, SpanStatus status);

  // The window: the most recent events and spans, oldest first.
  const std::deque<ExecutionEvent>& events() const { return events_; }
  const std::deque<SpanRecord>& spans() const { return spans_; }
  const SpanRecord* find_span(const SpanId& span_id) const;
  // Every event appended since the log was made, those dropped included.
  std::uint64_t event_count() const { return dropped_events_ + events_.size(); }

 private:
  // The log's copy of a span name, made on its first use.
  std::string_view held_name(std::string_view name);

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::deque<ExecutionEvent> events_;
  std::uint64_t dropped_events_ = 0;
  std::deque<SpanRecord> spans_;
  std::size_t dropped_spans_ = 0;  // spans_[i] is at position dropped_spans_ + i
  std::unordered_set<std::string, NameHash, std::equal_to<>> span_names_;
  std::optional<std::filesystem::path> file_path_;
};

}  // namespace kel::eventlog
