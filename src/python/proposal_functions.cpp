// Module functions over proposals given as JSON text, touching no KelRuntime:
// execute runs a proposal in a private engine runtime built and dropped by
// the call (interpreter lock released for the run); verify, simulate,
// optimize, equivalent and rank_proposals check proposals without running
// them, with the lock held. Unreadable JSON raises ValueError with the text
// the verification entry points give.
#include <memory>

#include "engine/engine_runtime.h"
#include "engine/tool_registration.h"
#include "formats/execution_results.h"
#include "formats/proposal_json.h"
#include "python/blocking_entry.h"
#include "python/method_bodies.h"
#include "python/python_tool_callback.h"
#include "python/result_conversion.h"
#include "verify/verify_json.h"

namespace kel::python {

namespace {

constexpr std::uint64_t kDefaultMaxActions = 30;

// The private runtime, the run and the writing of its result, all with the
// interpreter lock released; the proposal and the runtime end with the task.
async::Task<std::string> execute_body(std::shared_ptr<engine::ToolCallback> callback,
                                      std::vector<std::string> tool_names,
                                      ir::ActionProposal proposal) {
  engine::Runtime runtime =
      engine::engine_runtime_with_tool_callback(engine::engine_runtime_new(), std::move(callback));
  for (const std::string& name : tool_names)
    co_await engine::engine_register_tool_by_name(runtime, name);
  formats::ProposalResult result = co_await engine::engine_execute_proposal(runtime, proposal);
  co_return formats::write_proposal_result_json(result);
}

template <class T>
T value_or_raise(Result<T> result) {
  if (!result) raise_error(PyExc_ValueError, result.error());
  return std::move(result).value();
}

}  // namespace

PyObject* execute_function(std::string proposal_json, std::vector<std::string> tool_names,
                           PyRef tool_fn) {
  auto proposal = formats::parse_action_proposal_json(proposal_json);
  if (!proposal) raise_error(PyExc_ValueError, proposal.error().display());
  auto callback = tool_callback_of(std::move(tool_fn));
  return text_result(run_blocking(
      execute_body(std::move(callback), std::move(tool_names), std::move(proposal).value())));
}

PyObject* verify_function(std::string proposal_json, std::optional<std::string> initial_state_json,
                          std::optional<std::vector<std::string>> tool_names,
                          std::optional<std::uint64_t> max_actions) {
  return text_result(value_or_raise(verify::verify_json(
      proposal_json, initial_state_json, tool_names, max_actions.value_or(kDefaultMaxActions))));
}

PyObject* simulate_function(std::string proposal_json,
                            std::optional<std::string> initial_state_json) {
  return text_result(value_or_raise(verify::simulate_json(proposal_json, initial_state_json)));
}

PyObject* optimize_function(std::string proposal_json) {
  return text_result(value_or_raise(verify::optimize_json(proposal_json)));
}

PyObject* equivalent_function(std::string p1_json, std::string p2_json) {
  return flag_result(value_or_raise(verify::equivalent_json(p1_json, p2_json)));
}

PyObject* rank_proposals_function(std::string candidates_json,
                                  std::optional<std::vector<std::string>> tools,
                                  std::optional<double> cost_weight) {
  return text_result(
      value_or_raise(verify::rank_proposals_json(candidates_json, tools, cost_weight)));
}

}  // namespace kel::python
