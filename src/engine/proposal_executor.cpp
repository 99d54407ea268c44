/*
 * Runs one proposal as a walk over its dependency levels and turns the outcomes into an ordered
 * result with its cost. A single Walk passes through the levels: outcomes are merged into its
 * counters and results, and its two stop flags decide whether later actions run or are skipped.
 * Rollback, reordering and costing all read the walk's results, so they must come before those
 * results are moved into the returned value. The learning hooks come last, after the proposal span
 * is closed, and read the results from that returned value.
 */
#include "engine/proposal_executor.h"

#include <algorithm>
#include <limits>
#include <memory_resource>
#include <numeric>
#include <unordered_set>

#include "core/ids.h"
#include "core/saturating.h"
#include "engine/learning_hooks.h"
#include "ir/dag.h"

namespace kel::engine {

namespace {

using eventlog::EventKind;
using formats::ActionStatus;

// The running state of one run's level walk.
struct Walk {
  Walk(const Runtime& runtime, const ir::ActionProposal& proposal, RunContext run)
      : runtime(runtime), proposal(proposal), run(std::move(run)) {}

  // Both references are borrowed, so the runtime pointer and the proposal must outlive the walk;
  // the run context is its own.
  const Runtime& runtime;
  const ir::ActionProposal& proposal;
  RunContext run;
  std::optional<CostBudget> budget;
  std::vector<formats::ActionResult> results;
  StatesBefore states_before;
  std::uint32_t retries = 0;
  std::uint32_t tool_calls = 0;
  // Counts every outcome that was not skipped, so a rejected action uses up budget too.
  std::uint32_t executed = 0;
  // Sums the actions' own durations, not elapsed time: two concurrent actions of 30 ms and 40 ms
  // add 70.
  double cost_ms = 0;
  // Both flags stop the actions that follow, but only this one leads to a rollback and an error
  // span. A spent budget keeps the work already done and the span ends ok.
  bool aborted = false;
  bool budget_spent = false;

  // Adds one outcome to the totals the budget is checked against. A tool call that fails counts as
  // an executed action but not as a tool call. The result is moved out last, after its status and
  // duration have been read.
  void merge(const ir::Action& action, ActionOutcome outcome) {
    core::add_saturating(retries, outcome.retries);
    const auto& r = outcome.result;
    if (r.status != ActionStatus::skipped) {
      if (r.status == ActionStatus::succeeded && action.type == ir::ActionType::tool_call) {
        core::increment_saturating(tool_calls);
      }
      core::increment_saturating(executed);
    }
    if (r.duration_ms) cost_ms += *r.duration_ms;
    results.push_back(std::move(outcome.result));
  }

  // A spent budget overrides the caller's reason, so actions in later levels report the budget and
  // not an abort.
  void skip(const ir::Action& action, const char* reason) {
    results.push_back(
        formats::skipped_action_result(action.id, budget_spent ? "cost budget exceeded" : reason));
  }

  // The values the action's keys hold now, kept for the trajectory record;
  // nothing is read when the runtime records no trajectories.
  void capture_before(const ir::Action& action) {
    if (runtime->trajectory_store)
      states_before[action.id] = capture_state_before(*runtime->state, action);
  }

  // Looks only at what has already been used, so a limit stops the next action and never one under
  // way. With max_duration_ms 100 and actions of 60 ms and 50 ms, the second starts at 60 and the
  // third is refused at 110. An absent limit is not checked, and the tool-call limit refuses only
  // tool calls.
  bool budget_reached(const ir::Action& action) const {
    if (!budget) return false;
    if (budget->max_actions && executed >= *budget->max_actions) return true;
    if (budget->max_tool_calls && action.type == ir::ActionType::tool_call &&
        tool_calls >= *budget->max_tool_calls) {
      return true;
    }
    return budget->max_duration_ms && cost_ms >= *budget->max_duration_ms;
  }
};

// One aborting action makes the whole level sequential, because its failure must keep the actions
// after it from starting, and in a concurrent level they may already have begun.
bool runs_concurrently(const std::vector<const ir::Action*>& level) {
  if (level.size() < 2) return false;
  return std::none_of(level.begin(), level.end(), [](const ir::Action* a) {
    return a->failure_behavior == ir::FailureBehavior::abort;
  });
}

async::Task<void> run_sequential_level(Walk& walk, const std::vector<const ir::Action*>& level) {
  for (const ir::Action* action : level) {
    if (walk.aborted || walk.budget_spent) {
      walk.skip(*action, "skipped due to abort");
      continue;
    }
    if (walk.budget_reached(*action)) {
      // The flag ends the run for every later action, whatever its type: once a tool call meets
      // the tool-call limit, a state write after it is skipped as well.
      walk.budget_spent = true;
      walk.skip(*action, "cost budget exceeded");
      continue;
    }
    // Between two actions, even where none waits for anything, a check racing the run (Ctrl-C's)
    // may end it here, before this action has begun; a concurrent level's join gives it the same
    // turns between its members.
    co_await async::yield_if_due();
    walk.capture_before(*action);
    ActionOutcome outcome = co_await execute_action_in_span(walk.runtime, *action, walk.run);
    // Read before the outcome is moved into the merge below. Only a failed status sets the flag; a
    // rejected action does not, even when its failure behaviour is abort.
    if (outcome.result.status == ActionStatus::failed &&
        action->failure_behavior == ir::FailureBehavior::abort) {
      walk.aborted = true;
    }
    walk.merge(*action, std::move(outcome));
  }
}

async::Task<void> run_level(Walk& walk, const std::vector<const ir::Action*>& level) {
  if (walk.aborted || walk.budget_spent) {
    for (const ir::Action* action : level) walk.skip(*action, "skipped due to earlier abort");
    co_return;
  }
  if (!runs_concurrently(level)) {
    co_await run_sequential_level(walk, level);
    co_return;
  }
  // All captures come before any member starts, so no member's earlier values can include a
  // sibling's write. The budget is not checked here; what these actions use is merged afterwards
  // and counts at the next sequential level.
  for (const ir::Action* action : level) walk.capture_before(*action);
  auto outcomes = co_await run_concurrent_level(walk.runtime, walk.run, level);
  // Pairing by index relies on the outcomes coming back in level order and not in order of
  // completion.
  for (std::size_t i = 0; i < level.size(); ++i) walk.merge(*level[i], std::move(outcomes[i]));
}

// Undoes this proposal's own writes since the mark and forgets the stored
// results of its rolled-back idempotent actions.
async::Task<void> roll_back(const Walk& walk, const state::StateSnapshot& snapshot,
                            std::uint64_t mark) {
  // The mark limits the rollback in time and these ids limit it by writer, so action ids must be
  // the source names under which the store records this run's writes.
  std::unordered_set<std::string> own_sources;
  for (const auto& action : walk.proposal.actions) own_sources.insert(action.id);
  walk.runtime->state->rollback_own_changes(
      mark, [&](std::string_view source) { return own_sources.contains(std::string(source)); });

  // The snapshot is only written to the log as a record. The store is not reset to it, since that
  // would also wipe out what others wrote during the run.
  json::Value state = json::Value::object();
  for (const auto& [key, value] : snapshot) state[key] = value;
  auto log_guard = co_await walk.runtime->event_log->lock.lock();
  auto& log = walk.runtime->event_log->value;
  log.append(EventKind::state_snapshot, std::nullopt, walk.proposal.id,
             eventlog::data_of("state", std::move(state)));
  log.append(EventKind::state_rollback, std::nullopt, walk.proposal.id,
             {{"rolled_back_to", "pre-proposal snapshot"}});

  // Taken with the event log's lock still held, which fixes the order of the two: code that holds
  // this lock must not wait for the log.
  auto stored_guard = co_await walk.runtime->idempotent_results.lock.lock();
  for (const auto& result : walk.results) {
    if (result.status != ActionStatus::succeeded) continue;
    for (const auto& action : walk.proposal.actions) {
      // The stored result has to go because the writes behind it were undone; if it stayed, a
      // repeat of the action could be answered from it without writing anything.
      if (action.id == result.action_id && action.idempotent) {
        walk.runtime->idempotent_results.value.erase(action_cache_key(action));
      }
    }
  }
}

// Action id -> its position in the proposal; a repeated id keeps the later.
// The ids are the proposal's own, and the nodes come from the caller's arena.
using Positions = std::pmr::unordered_map<std::string_view, std::size_t>;

// The keys are views into the proposal's ids and the nodes live in the arena, so the map must not
// outlive either.
Positions positions_of(const ir::ActionProposal& proposal, std::pmr::memory_resource* arena) {
  Positions positions(arena);
  positions.reserve(proposal.actions.size());
  for (std::size_t i = 0; i < proposal.actions.size(); ++i) positions[proposal.actions[i].id] = i;
  return positions;
}

void put_in_proposal_order(std::vector<formats::ActionResult>& results,
                           const Positions& positions) {
  // Each result's position is looked up once, not per comparison, and the
  // results move only when they are out of order (levels of one action each,
  // or one level, already produce proposal order).
  std::vector<std::size_t> keys;
  keys.reserve(results.size());
  for (const auto& r : results) {
    auto it = positions.find(r.action_id);
    // An id the proposal does not hold gets the largest key and so sorts to the end.
    keys.push_back(it == positions.end() ? std::numeric_limits<std::size_t>::max() : it->second);
  }
  if (std::is_sorted(keys.begin(), keys.end())) return;
  std::vector<std::size_t> order(results.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices so that each result is moved just once into its place: keys {2, 0, 1} give the
  // order {1, 2, 0}. Stability keeps results with equal keys, such as those of a repeated id, in
  // the order they were recorded.
  std::stable_sort(order.begin(), order.end(),
                   [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<formats::ActionResult> ordered;
  ordered.reserve(results.size());
  for (std::size_t i : order) ordered.push_back(std::move(results[i]));
  results = std::move(ordered);
}

// Counts again from the final results and takes only the retries from the walk. Rejected actions
// count as executed: a succeeded tool call, a rejected action and a skipped one give two executed,
// one skipped and one tool call.
formats::CostSummary cost_of(const Walk& walk, const Positions& positions) {
  formats::CostSummary cost;
  cost.retries = walk.retries;
  for (const auto& r : walk.results) {
    if (r.status == ActionStatus::skipped) {
      core::increment_saturating(cost.actions_skipped);
    } else if (r.status == ActionStatus::rejected || r.status == ActionStatus::succeeded ||
               r.status == ActionStatus::failed) {
      core::increment_saturating(cost.actions_executed);
    }
    if (r.status == ActionStatus::succeeded) {
      auto it = positions.find(r.action_id);
      if (it != positions.end() &&
          walk.proposal.actions[it->second].type == ir::ActionType::tool_call) {
        core::increment_saturating(cost.tool_calls);
      }
    }
    if (r.duration_ms) cost.total_duration_ms += *r.duration_ms;
  }
  return cost;
}

// The rejections of a proposal over the capability limit; none when it fits.
async::Task<std::optional<std::vector<formats::ActionResult>>> capability_rejections(
    const Runtime& runtime, const ir::ActionProposal& proposal) {
  // Held until the return because the set below is a reference into the guarded value.
  auto guard = co_await runtime->capabilities.lock.read();
  const auto& set = runtime->capabilities.value;
  // The limit itself is allowed: with a maximum of 5, five actions pass, while six are all
  // rejected, not just the sixth.
  if (!set || !set->max_actions || proposal.actions.size() <= *set->max_actions)
    co_return std::nullopt;
  const std::string message = "capability denied: proposal has " +
                              std::to_string(proposal.actions.size()) +
                              " actions, max allowed is " + std::to_string(*set->max_actions);
  std::vector<formats::ActionResult> rejected;
  rejected.reserve(proposal.actions.size());
  for (const auto& action : proposal.actions)
    rejected.push_back(formats::rejected_action_result(action.id, message));
  co_return rejected;
}

async::Task<eventlog::SpanId> open_proposal(const Runtime& runtime,
                                            const ir::ActionProposal& proposal,
                                            const core::Uuid& trace_id) {
  auto guard = co_await runtime->event_log->lock.lock();
  auto& log = runtime->event_log->value;
  const eventlog::SpanId span_id =
      log.start_span("proposal.execute", trace_id, std::nullopt, {{"proposal_id", proposal.id}});
  // Released first because append_event takes the same lock, and this coroutine would otherwise
  // wait for itself.
  guard.release();
  eventlog::EventData data{{"source", proposal.source}, {"action_count", proposal.actions.size()}};
  co_await append_event(runtime, EventKind::proposal_received, std::nullopt, proposal.id,
                        std::move(data));
  co_return span_id;
}

async::Task<void> finish_span(const Runtime& runtime, const eventlog::SpanId& span_id,
                              eventlog::SpanStatus status) {
  auto guard = co_await runtime->event_log->lock.lock();
  runtime->event_log->value.finish_span(span_id, status);
}

}  // namespace

async::Task<std::vector<ActionOutcome>> run_concurrent_level(
    const Runtime& runtime, const RunContext& run, const std::vector<const ir::Action*>& actions) {
  // The tasks are all joined before this returns, so the actions pointed to need to stay valid
  // only until the caller's await completes.
  std::vector<async::Task<ActionOutcome>> members;
  members.reserve(actions.size());
  for (const ir::Action* action : actions)
    members.push_back(execute_action_in_span(runtime, *action, run));
  co_return co_await async::join_all(std::move(members));
}

async::Task<ProposalRun> execute_proposal_once(const Runtime& runtime,
                                               const ir::ActionProposal& proposal) {
  const core::Uuid trace_id = core::new_uuid_v4_bytes();
  const eventlog::SpanId span_id = co_await open_proposal(runtime, proposal, trace_id);
  // Returns before the snapshot, the walk and the learning hooks, so the span has to be finished
  // here. The proposal_received event is already in the log by then.
  if (auto rejected = co_await capability_rejections(runtime, proposal)) {
    co_await finish_span(runtime, span_id, eventlog::SpanStatus::error);
    co_return ProposalRun{formats::ProposalResult{proposal.id, std::move(*rejected), {}}, {}};
  }
  const state::StateSnapshot snapshot = runtime->state->snapshot();
  // Held until the run ends: a rollback reads the log from here.
  const state::StateStore::Mark mark = runtime->state->hold_mark();
  Walk walk(runtime, proposal, RunContext{proposal.id, trace_id, span_id.uuid});
  {
    auto guard = co_await runtime->cost_budget.lock.read();
    // Copied so that the run keeps the limits it started with and no lock is held while actions
    // run.
    walk.budget = runtime->cost_budget.value;
  }
  walk.results.reserve(proposal.actions.size());
  std::vector<const ir::Action*> level;
  for (const auto& indices : ir::compute_execution_levels(proposal.actions)) {
    // The vector is reused from level to level; its pointers refer to the proposal's own actions,
    // which do not move during the run.
    level.clear();
    for (std::size_t i : indices) level.push_back(&proposal.actions[i]);
    co_await run_level(walk, level);
  }
  if (walk.aborted) co_await roll_back(walk, snapshot, mark.position());

  // Declared before the map so that it is destroyed after it; the nodes' memory is then given back
  // all at once.
  std::pmr::monotonic_buffer_resource arena;
  const Positions positions = positions_of(proposal, &arena);
  put_in_proposal_order(walk.results, positions);
  formats::CostSummary cost = cost_of(walk, positions);
  co_await finish_span(runtime, span_id,
                       walk.aborted ? eventlog::SpanStatus::error : eventlog::SpanStatus::ok);
  // Empties the walk's results and captured states, so nothing after this line may read them from
  // the walk.
  ProposalRun out{formats::ProposalResult{proposal.id, std::move(walk.results), cost},
                  std::move(walk.states_before)};
  if (runtime->learning_enabled && runtime->memory)
    co_await run_learning_hooks(runtime, proposal, out.result.results);
  co_return out;
}

}  // namespace kel::engine
