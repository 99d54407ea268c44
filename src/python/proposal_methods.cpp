// Proposal methods of KelRuntime: verify_proposal and execute_proposal.
//
// verify_proposal takes a snapshot of the live state with the interpreter
// lock held, releases the lock only to read the registered tool names under
// the registry's read lock, and verifies with the lock held (limit 30
// actions). execute_proposal releases the lock for the whole run: it takes
// the runtime's proposal lock (so runs on one object never overlap and each
// run reaches only its own tool_fn), installs the Python callback, runs the
// engine and gives the proposal lock back. Failed, rejected and skipped
// actions are data in the result, never exceptions.
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_runtime.h"
#include "engine/served_actions.h"
#include "engine/tool_registration.h"
#include "formats/execution_results.h"
#include "formats/proposal_json.h"
#include "python/blocking_entry.h"
#include "python/kel_runtime_type.h"
#include "python/method_bodies.h"
#include "python/python_tool_callback.h"
#include "python/result_conversion.h"
#include "verify/verify_json.h"

namespace kel::python {

namespace {

constexpr std::uint64_t kLiveVerificationLimit = 30;

ir::ActionProposal read_proposal_or_raise(const std::string& text) {
  auto proposal = formats::parse_action_proposal_json(text);
  if (!proposal)
    raise_error(PyExc_ValueError, "invalid proposal JSON: " + proposal.error().display());
  return std::move(proposal).value();
}

async::Task<formats::ProposalResult> execute_proposal_body(
    KelRuntimeState& runtime, std::shared_ptr<engine::ToolCallback> callback,
    const ir::ActionProposal& proposal) {
  auto held = co_await runtime.proposal_lock.lock();
  co_await engine::engine_set_tool_callback(runtime.engine, std::move(callback));
  co_return co_await engine::engine_execute_proposal(runtime.engine, proposal);
}

// The run and the writing of its result, both with the interpreter lock
// released; the proposal is released there too, as the task ends.
async::Task<std::string> execute_proposal_text(KelRuntimeState& runtime,
                                               std::shared_ptr<engine::ToolCallback> callback,
                                               ir::ActionProposal proposal) {
  formats::ProposalResult result =
      co_await execute_proposal_body(runtime, std::move(callback), proposal);
  co_return formats::write_proposal_result_json(result);
}

// A tool callback of this runtime's running proposal that runs another proposal on the same
// runtime would wait for ever for the proposal lock its own run holds: it is refused at once, so
// that the callback's action fails and its proposal rolls back.
void refuse_nested_run(const KelRuntimeState& runtime) {
  const std::string* action = engine::served_action_of(*runtime.engine);
  if (action == nullptr) return;
  raise_error(PyExc_RuntimeError,
              "execute_proposal cannot run on a KelRuntime inside that runtime's own running "
              "proposal (called from the tool callback of action '" +
                  *action +
                  "'): the running proposal holds the runtime's proposal lock until it ends; run "
                  "the inner proposal on another KelRuntime");
}

}  // namespace

PyObject* verify_proposal_method(KelRuntimeState& runtime, std::string proposal_json) {
  ir::ActionProposal proposal = read_proposal_or_raise(proposal_json);
  const engine::Runtime& engine = runtime.engine;
  state::StateSnapshot snapshot = engine->state->snapshot();
  std::vector<std::string> registered = run_blocking(engine::registered_tool_names(engine));
  verify::ToolNames names(registered.begin(), registered.end());
  ir::Map initial(snapshot.begin(), snapshot.end());
  auto result = verify::verify_with_simulation(proposal, initial, names, kLiveVerificationLimit);
  return text_result(verify::write_verification_json(
      result, verify::VerificationMembers::issues_state_and_validity));
}

PyObject* execute_proposal_method(KelRuntimeState& runtime, std::string proposal_json,
                                  PyRef tool_fn) {
  refuse_nested_run(runtime);
  ir::ActionProposal proposal = read_proposal_or_raise(proposal_json);
  auto callback = tool_callback_of(std::move(tool_fn));
  return text_result(
      run_blocking(execute_proposal_text(runtime, std::move(callback), std::move(proposal))));
}

}  // namespace kel::python
