/*
 * Runs a proposal and, while actions fail, lets a callback supply replacements until a run
 * succeeds or replanning gives up. execute_proposal_with_replan owns the cycle and keeps its
 * progress in a Loop; Loop::replan handles one failed run and answers whether to run again. The
 * outcome and attempt count gathered there go into the trajectory, which is written once after the
 * cycle ends.
 */
#include "engine/replanning.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "engine/trajectory.h"

namespace kel::engine {

namespace {

using eventlog::EventKind;

bool has_failures(const formats::ProposalResult& result) {
  return std::any_of(result.results.begin(), result.results.end(),
                     [](const auto& r) { return r.status == formats::ActionStatus::failed; });
}

// Clamped while still unsigned, before the signed cast and the widening from milliseconds to
// nanoseconds, either of which a huge setting could overflow.
std::chrono::nanoseconds replan_delay(std::uint64_t delay_ms) {
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min(delay_ms, kMostRepresentableMs)));
}

// The first match wins. The pointer leads into the proposal's own list, so it is good only while
// that proposal lives unchanged.
const ir::Action* find_action(const ir::ActionProposal& proposal, const std::string& id) {
  for (const auto& action : proposal.actions) {
    if (action.id == id) return &action;
  }
  return nullptr;
}

// An empty list means the replacement is accepted, which is also the answer when no verifier is
// attached. Tool names are copied under the read lock so that the verifier can run after its
// release.
async::Task<std::vector<std::string>> verification_errors(const Runtime& runtime,
                                                          const ir::ActionProposal& replacement) {
  if (!runtime->verifier) co_return std::vector<std::string>{};
  std::unordered_set<std::string> names;
  {
    auto guard = co_await runtime->tools->lock.read();
    for (const auto& [name, schema] : runtime->tools->value) names.insert(name);
  }
  co_return runtime->verifier->errors(replacement, runtime->state->snapshot(), names, 100);
}

// What one replan step decided.
enum class Step { run_again, finish };

// Holds references to the runtime and the caller's proposal, so both must outlive the whole run.
// It is filled by position in execute_proposal_with_replan, so the order of the fields matters.
struct Loop {
  const Runtime& runtime;
  const ir::ActionProposal& caller;
  ReplanConfig config;
  // The proposal that runs next: the caller's, until a replacement arrives.
  std::optional<ir::ActionProposal> replacement;
  // Counts the answers received from the callback, rejected ones included; a callback error is not
  // counted.
  std::uint32_t attempts = 0;
  ProposalRun last;
  TrajectoryOutcome outcome = TrajectoryOutcome::success;

  const ir::ActionProposal& current() const { return replacement ? *replacement : caller; }

  async::Task<void> event(EventKind kind, eventlog::EventData data) {
    co_await append_event(runtime, kind, std::nullopt, caller.id, std::move(data));
  }

  // Called after a run with failures; decides whether to run again.
  async::Task<Step> replan() {
    // With max_replans 2, two answers are allowed and a third failed run ends here as
    // replan_exhausted. With max_replans 0, the first failure ends here as plain failed, without
    // an event.
    if (attempts >= config.max_replans) {
      outcome = attempts == 0 ? TrajectoryOutcome::failed : TrajectoryOutcome::replan_exhausted;
      eventlog::EventData data{{"attempts", attempts}};
      if (attempts > 0) co_await event(EventKind::replan_exhausted, std::move(data));
      co_return Step::finish;
    }
    std::shared_ptr<ReplanCallback> callback;
    {
      auto guard = co_await runtime->replan_callback.lock.lock();
      // The copied pointer keeps the callback alive after the lock is released, even if another
      // one is attached meanwhile.
      callback = runtime->replan_callback.value;
    }
    // Set before the early exits below, so a missing callback or a callback error leaves the
    // trajectory marked failed; a later run may still overwrite it.
    outcome = TrajectoryOutcome::failed;
    if (!callback) co_return Step::finish;
    const std::uint32_t attempt = attempts + 1;
    // Built before the delay, so the state snapshot shows the state as it was before the sleep.
    const ReplanContext context =
        build_replan_context(*runtime, last.result, current(), caller, attempt, config.max_replans);
    if (config.delay_ms != 0) co_await runtime->sleeper->sleep(replan_delay(config.delay_ms));
    eventlog::EventData attempted{{"attempt", attempt},
                                  {"failed_count", context.failed_actions.size()}};
    co_await event(EventKind::replan_attempted, std::move(attempted));
    auto answer = co_await callback->replan(context);
    if (!answer) {
      eventlog::EventData failed{
          {"reason", "callback_error"}, {"error", answer.error()}, {"attempt", attempt}};
      co_await event(EventKind::replan_exhausted, std::move(failed));
      co_return Step::finish;
    }
    // Counted before verification, so a callback whose answers are always rejected still reaches
    // the limit.
    attempts = attempt;
    if (config.verify_replans) {
      if (auto errors = co_await verification_errors(runtime, *answer); !errors.empty()) {
        eventlog::EventData rejected{{"errors", join_messages(errors)}, {"attempt", attempt}};
        co_await event(EventKind::replan_rejected, std::move(rejected));
        // The replacement is left untouched, so the next run repeats the proposal that just
        // failed.
        co_return Step::run_again;
      }
    }
    eventlog::EventData received{{"attempt", attempt},
                                 {"new_action_count", answer->actions.size()}};
    co_await event(EventKind::replan_proposal_received, std::move(received));
    // Moved only now, because the event above still reads the answer's action count.
    replacement = std::move(answer.value());
    co_return Step::run_again;
  }
};

}  // namespace

// Identity, source, context and action count come from the caller's proposal, while tools and
// parameters of failed actions come from the one that actually ran. Results that are neither
// succeeded nor failed appear in neither list.
ReplanContext build_replan_context(const EngineRuntime& runtime,
                                   const formats::ProposalResult& last,
                                   const ir::ActionProposal& current,
                                   const ir::ActionProposal& caller, std::uint32_t attempt,
                                   std::uint32_t max_replans) {
  ReplanContext context;
  context.proposal_id = caller.id;
  for (const auto& r : last.results) {
    if (r.status == formats::ActionStatus::succeeded)
      context.completed_action_ids.push_back(r.action_id);
    if (r.status != formats::ActionStatus::failed) continue;
    FailedActionInfo info{r.action_id, r.error.value_or(""), std::nullopt, {}};
    // A failed id not found in the proposal is still reported, just without tool and parameters.
    if (const ir::Action* action = find_action(current, r.action_id)) {
      info.tool = action->tool;
      info.parameters = action->parameters;
    }
    context.failed_actions.push_back(std::move(info));
  }
  context.source = caller.source;
  context.state_snapshot = runtime.state->snapshot();
  context.context = caller.context;
  context.action_count = caller.actions.size();
  context.attempt = attempt;
  // The current attempt counts as used: attempt 1 of 3 leaves 2. The comparison keeps the unsigned
  // subtraction from wrapping.
  context.remaining_replans = max_replans > attempt ? max_replans - attempt : 0;
  return context;
}

async::Task<formats::ProposalResult> execute_proposal_with_replan(
    const Runtime& runtime, const ir::ActionProposal& proposal) {
  Loop loop{runtime, proposal, {}, std::nullopt, 0, {}, TrajectoryOutcome::success};
  {
    auto guard = co_await runtime->replan_config.lock.read();
    // Copied once, so settings changed during the run affect only later calls.
    loop.config = runtime->replan_config.value;
  }
  while (true) {
    loop.last = co_await execute_proposal_once(runtime, loop.current());
    if (!has_failures(loop.last.result)) {
      loop.outcome =
          loop.attempts == 0 ? TrajectoryOutcome::success : TrajectoryOutcome::replan_success;
      break;
    }
    const Step next = co_await loop.replan();
    if (next == Step::finish) break;
  }
  const TrajectoryInput input{proposal,     loop.current(), loop.last.result,
                              loop.outcome, loop.attempts,  loop.last.states_before};
  // A trajectory that cannot be written is only logged; the caller still gets the result, which is
  // moved out after this step has read it.
  if (auto error = persist_trajectory(*runtime, input)) {
    eventlog::EventData data{{"trajectory_persist_error", *error}};
    co_await loop.event(EventKind::action_failed, std::move(data));
  }
  co_return std::move(loop.last.result);
}

}  // namespace kel::engine
