// The results of executing a proposal, and their JSON form.
//
// Every outcome (rejection, failure, skip) is data in these records. The JSON
// writers are compact, fields in declaration order; an ActionResult leaves
// out "output", "error" and "duration_ms" when absent (an output that is JSON
// null is present and written as null). Nothing reads these records back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/time_codec.h"
#include "ir/actions.h"

namespace kel::formats {

#define KEL_ACTION_STATUSES(ROW) \
  ROW(proposed, "proposed")      \
  ROW(validated, "validated")    \
  ROW(rejected, "rejected")      \
  ROW(executing, "executing")    \
  ROW(succeeded, "succeeded")    \
  ROW(failed, "failed")          \
  ROW(skipped, "skipped")
enum class ActionStatus { KEL_ACTION_STATUSES(KEL_ENUMERATOR) };

struct ActionResult {
  std::string action_id;
  ActionStatus status = ActionStatus::proposed;
  std::optional<json::Value> output;
  std::optional<std::string> error;
  ir::Map state_changes;
  std::optional<double> duration_ms;
  core::Timestamp timestamp;
};

struct CostSummary {
  std::uint32_t tool_calls = 0;
  std::uint32_t actions_executed = 0;
  std::uint32_t actions_skipped = 0;
  double total_duration_ms = 0;
  std::uint32_t retries = 0;
};

struct ProposalResult {
  std::string proposal_id;
  std::vector<ActionResult> results;
  CostSummary cost;
};

// "Proposed", "Validated", ... for diagnostics.
std::string_view action_status_display_name(ActionStatus status);

// Results of actions that do not run, stamped with the current time.
ActionResult skipped_action_result(std::string action_id, std::string reason);
ActionResult rejected_action_result(std::string action_id, std::string message);

std::string write_proposal_result_json(const ProposalResult& result);
std::string write_action_result_json(const ActionResult& result);
std::string write_cost_summary_json(const CostSummary& cost);

}  // namespace kel::formats

namespace kel::json {

template <>
struct EnumTraits<formats::ActionStatus> {
  static constexpr std::string_view name = "ActionStatus";
  static constexpr std::size_t enumerators = 0 KEL_ACTION_STATUSES(KEL_ENUM_COUNT);
  static constexpr auto names =
      std::to_array<std::string_view>({KEL_ACTION_STATUSES(KEL_ENUM_NAME)});
};

template <>
struct RecordTraits<formats::ActionResult> {
  static constexpr std::string_view name = "ActionResult";
  static const FieldList<formats::ActionResult>& fields();
};

template <>
struct RecordTraits<formats::CostSummary> {
  static constexpr std::string_view name = "CostSummary";
  static const FieldList<formats::CostSummary>& fields();
};

template <>
struct RecordTraits<formats::ProposalResult> {
  static constexpr std::string_view name = "ProposalResult";
  static const FieldList<formats::ProposalResult>& fields();
};

}  // namespace kel::json
