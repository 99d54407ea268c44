/*
 * Builds the record of one execution and appends it as a JSON line to a dated file.
 * persist_trajectory drives the others: collect_trace_events pairs each result with the state
 * known before it, and append_trajectory writes the finished record. Directory and write errors
 * travel back as text.
 */
#include "engine/trajectory.h"

#include <system_error>

#include "core/append_line.h"
#include "engine/trace_events.h"

namespace kel::engine {

std::vector<formats::TraceEvent> collect_trace_events(
    const std::vector<formats::ActionResult>& results, const ir::ActionProposal& executed,
    const StatesBefore& states_before) {
  std::vector<formats::TraceEvent> events;
  events.reserve(results.size());
  for (const auto& result : results) {
    formats::TraceEvent event = trace_event_of(result, executed);
    // The lookup is by action id, so two results with the same id get the same earlier state; an
    // id without an entry leaves state_before as the event was created.
    if (auto it = states_before.find(result.action_id); it != states_before.end())
      event.state_before = it->second;
    if (!result.state_changes.empty()) event.state_after = result.state_changes;
    events.push_back(std::move(event));
  }
  return events;
}

Status append_trajectory(const std::filesystem::path& dir, const TrajectoryRecord& record) {
  std::error_code ec;
  // An existing directory is no error, so this can run before every append.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err(ec.message());
  // The date comes from the record's own timestamp, not from the clock at writing: a record
  // stamped 23:59:59 UTC goes to that day's file even when written after midnight.
  const std::string name =
      "trajectories-" + core::format_ymd(core::utc_date(record.timestamp)) + ".jsonl";
  return core::append_line(dir / name, json::write_compact(record) + "\n");
}

std::optional<std::string> persist_trajectory(const EngineRuntime& runtime,
                                              const TrajectoryInput& input) {
  if (!runtime.trajectory_store) return std::nullopt;
  TrajectoryRecord record;
  // Identity comes from the caller's proposal, count and events from the executed one, as the two
  // can differ.
  record.proposal_id = input.caller_proposal.id;
  record.source = input.caller_proposal.source;
  record.action_count = input.executed_proposal.actions.size();
  record.events =
      collect_trace_events(input.result.results, input.executed_proposal, input.states_before);
  record.outcome = input.outcome;
  record.timestamp = core::now_utc();
  record.duration_ms = input.result.cost.total_duration_ms;
  record.replan_attempts = input.replan_attempts;
  if (auto written = append_trajectory(runtime.trajectory_store->dir, record); !written)
    return written.error();
  return std::nullopt;
}

}  // namespace kel::engine
