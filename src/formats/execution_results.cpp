/*
 * Describes the execution result records field by field for the JSON codec, builds results for
 * actions that did not run, and writes records as compact text. The writers depend on the field
 * lists defined here, and the list of a ProposalResult reaches the other two records through its
 * results and cost. Each list is built on first use and shared from then on.
 */
#include "formats/execution_results.h"

namespace kel::json {

const FieldList<formats::ActionResult>& RecordTraits<formats::ActionResult>::fields() {
  using R = formats::ActionResult;
  // List order is the key order of the output. A skipped action, for example, is written with
  // "error" but without "output" or "duration_ms".
  static const FieldList<R> list = {
      field<&R::action_id>("action_id"),
      field<&R::status>("status"),
      field<&R::output>("output").omitted_when_none(),
      field<&R::error>("error").omitted_when_none(),
      field<&R::state_changes>("state_changes"),
      field<&R::duration_ms>("duration_ms").omitted_when_none(),
      field<&R::timestamp>("timestamp"),
  };
  return list;
}

const FieldList<formats::CostSummary>& RecordTraits<formats::CostSummary>::fields() {
  using R = formats::CostSummary;
  static const FieldList<R> list = {
      field<&R::tool_calls>("tool_calls"),
      field<&R::actions_executed>("actions_executed"),
      field<&R::actions_skipped>("actions_skipped"),
      field<&R::total_duration_ms>("total_duration_ms"),
      field<&R::retries>("retries"),
  };
  return list;
}

const FieldList<formats::ProposalResult>& RecordTraits<formats::ProposalResult>::fields() {
  using R = formats::ProposalResult;
  static const FieldList<R> list = {
      field<&R::proposal_id>("proposal_id"),
      field<&R::results>("results"),
      field<&R::cost>("cost"),
  };
  return list;
}

}  // namespace kel::json

namespace kel::formats {

std::string_view action_status_display_name(ActionStatus status) {
  // Indexed by the enumerator's value, so the order must follow the KEL_ACTION_STATUSES rows:
  // rejected is 2 and gives "Rejected". A status added there needs its entry here too.
  static constexpr std::string_view names[] = {"Proposed",  "Validated", "Rejected", "Executing",
                                               "Succeeded", "Failed",    "Skipped"};
  return names[static_cast<int>(status)];
}

namespace {

// Leaves output and duration_ms absent, since nothing ran to produce them; the reason or message
// travels in error.
ActionResult unrun_result(std::string action_id, ActionStatus status, std::string error) {
  ActionResult r;
  r.action_id = std::move(action_id);
  r.status = status;
  r.error = std::move(error);
  r.timestamp = core::now_utc();
  return r;
}

}  // namespace

ActionResult skipped_action_result(std::string action_id, std::string reason) {
  return unrun_result(std::move(action_id), ActionStatus::skipped, std::move(reason));
}

ActionResult rejected_action_result(std::string action_id, std::string message) {
  return unrun_result(std::move(action_id), ActionStatus::rejected, std::move(message));
}

std::string write_proposal_result_json(const ProposalResult& result) {
  return json::write_compact(result);
}
std::string write_action_result_json(const ActionResult& result) {
  return json::write_compact(result);
}
std::string write_cost_summary_json(const CostSummary& cost) {
  return json::write_compact(cost);
}

}  // namespace kel::formats
