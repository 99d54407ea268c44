/*
 * Turns one action result, with the proposal it ran under, into a trace event. The status is
 * mapped twice, once to the kind text and once to the reward, while the tool is looked up in the
 * proposal by the result's action id. The functions keep no state and only read their arguments.
 */
#include "engine/trace_events.h"

namespace kel::engine {

namespace {

std::string kind_of(formats::ActionStatus status) {
  switch (status) {
    case formats::ActionStatus::rejected:
      return "action_rejected";
    case formats::ActionStatus::succeeded:
      return "action_succeeded";
    case formats::ActionStatus::failed:
      return "action_failed";
    case formats::ActionStatus::skipped:
      return "action_skipped";
    // Covers a status outside the four above, so the function returns a text for it too.
    default:
      return "unknown";
  }
}

std::optional<double> reward_of(formats::ActionStatus status) {
  if (status == formats::ActionStatus::succeeded) return 1.0;
  if (status == formats::ActionStatus::rejected || status == formats::ActionStatus::failed)
    return 0.0;
  // A skipped action ends here; having no reward keeps it apart from a failure's 0.0.
  return std::nullopt;
}

std::optional<std::string> tool_of(const ir::ActionProposal& proposal,
                                   const std::string& action_id) {
  for (const auto& action : proposal.actions) {
    if (action.id == action_id) return action.tool;
  }
  return std::nullopt;
}

}  // namespace

formats::TraceEvent trace_event_of(const formats::ActionResult& result,
                                   const ir::ActionProposal& proposal) {
  formats::TraceEvent event;
  event.kind = kind_of(result.status);
  event.action_id = result.action_id;
  event.tool = tool_of(proposal, result.action_id);
  event.data = json::Value::object();
  if (result.error) event.data["error"] = *result.error;
  event.duration_ms = result.duration_ms;
  event.reward = reward_of(result.status);
  return event;
}

}  // namespace kel::engine
