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

PyObject* execute_function(Call& call) {
  auto proposal = formats::parse_action_proposal_json(call.args.text(0));
  if (!proposal) raise_error(PyExc_ValueError, proposal.error().display());
  auto callback = tool_callback_of(call.args.take_object(2));
  return text_result(run_blocking(execute_body(
      std::move(callback), std::move(call.args.text_list(1)), std::move(proposal).value())));
}

PyObject* verify_function(Call& call) {
  Arguments& args = call.args;
  return text_result(value_or_raise(
      verify::verify_json(args.text(0), args.optional_text(1), args.optional_text_list(2),
                          args.optional_integer(3).value_or(kDefaultMaxActions))));
}

PyObject* simulate_function(Call& call) {
  return text_result(
      value_or_raise(verify::simulate_json(call.args.text(0), call.args.optional_text(1))));
}

PyObject* optimize_function(Call& call) {
  return text_result(value_or_raise(verify::optimize_json(call.args.text(0))));
}

PyObject* equivalent_function(Call& call) {
  return flag_result(value_or_raise(verify::equivalent_json(call.args.text(0), call.args.text(1))));
}

PyObject* rank_proposals_function(Call& call) {
  Arguments& args = call.args;
  return text_result(value_or_raise(verify::rank_proposals_json(
      args.text(0), args.optional_text_list(1), args.optional_real(2))));
}

}  // namespace kel::python
