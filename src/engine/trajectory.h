// Trajectory recording: one JSON line per call of the execute entry, in the
// daily file "trajectories-YYYY-MM-DD.jsonl" of the runtime's trajectory
// store, when one is attached (otherwise nothing is written).
//
// A line holds, in this order: "proposal_id" and "source" of the caller's
// proposal, "action_count" of the last executed one, "events" (one trace
// event per result of the last execution, with the state values before the
// action and the changes it made), "outcome", "timestamp", "duration_ms"
// (the summed action durations) and "replan_attempts". Each line reaches the
// file with a single write on a file opened for it alone.
// Thread safety: no shared state; concurrent appends to one file each write
// whole lines. Blocking file calls on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/time_codec.h"
#include "core/result.h"
#include "engine/engine_runtime.h"
#include "engine/proposal_executor.h"
#include "formats/trace_event.h"

namespace kel::engine {

#define KEL_TRAJECTORY_OUTCOMES(ROW)    \
  ROW(success, "success")               \
  ROW(failed, "failed")                 \
  ROW(replan_success, "replan_success") \
  ROW(replan_exhausted, "replan_exhausted")
enum class TrajectoryOutcome { KEL_TRAJECTORY_OUTCOMES(KEL_ENUMERATOR) };

struct TrajectoryRecord {
  std::string proposal_id;
  std::string source;
  std::uint64_t action_count = 0;
  std::vector<formats::TraceEvent> events;
  TrajectoryOutcome outcome = TrajectoryOutcome::success;
  core::Timestamp timestamp;
  double duration_ms = 0;
  std::uint32_t replan_attempts = 0;
};

std::vector<formats::TraceEvent> collect_trace_events(
    const std::vector<formats::ActionResult>& results, const ir::ActionProposal& executed,
    const StatesBefore& states_before);

// Appends the record as one line to the file of its date under `dir`,
// creating the directory; the error text on failure.
Status append_trajectory(const std::filesystem::path& dir, const TrajectoryRecord& record);

struct TrajectoryInput {
  const ir::ActionProposal& caller_proposal;
  const ir::ActionProposal& executed_proposal;
  const formats::ProposalResult& result;
  TrajectoryOutcome outcome;
  std::uint32_t replan_attempts;
  const StatesBefore& states_before;
};

// Builds and appends the record when a store is attached; the error text
// when the write failed, none otherwise.
std::optional<std::string> persist_trajectory(const EngineRuntime& runtime,
                                              const TrajectoryInput& input);

}  // namespace kel::engine

namespace kel::json {

template <>
struct EnumTraits<engine::TrajectoryOutcome> {
  static constexpr std::string_view name = "TrajectoryOutcome";
  static constexpr std::size_t enumerators = 0 KEL_TRAJECTORY_OUTCOMES(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_TRAJECTORY_OUTCOMES(KEL_ENUM_NAME)});
};

template <>
struct RecordTraits<engine::TrajectoryRecord> {
  using R = engine::TrajectoryRecord;
  static constexpr std::string_view name = "TrajectoryRecord";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::proposal_id>("proposal_id"),   field<&R::source>("source"),
        field<&R::action_count>("action_count"), field<&R::events>("events"),
        field<&R::outcome>("outcome"),           field<&R::timestamp>("timestamp"),
        field<&R::duration_ms>("duration_ms"),   field<&R::replan_attempts>("replan_attempts"),
    };
    return list;
  }
};

}  // namespace kel::json
