// The proposal executor: levels, abort and rollback, capability limit, cost
// budget, concurrent levels, a run ended by a check racing it, result order
// and the cost summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent_basics/tool_tree.h"
#include "core/trace.h"
#include "engine/proposal_executor.h"
#include "engine_test_support.h"

namespace kel::engine {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Finds the first span of that name, so after several proposals on one harness it is the first
// one's. Without a match it records a test failure and falls back to the log's first span, so the
// log must hold at least one. The reference points into the harness's log, and the harness has to
// outlive it.
const eventlog::SpanRecord& proposal_span(const Harness& h) {
  for (const auto& span : h.log().spans()) {
    if (span.name == "proposal.execute") return span;
  }
  ADD_FAILURE() << "no proposal span";
  return h.log().spans().front();
}

// An action that names a key written by an earlier action lands in a later level than that writer;
// the tests below build their multi-level proposals this way.
ir::Action depending_on(ir::Action a, std::vector<std::string> keys) {
  a.state_dependencies = std::move(keys);
  return a;
}

Result<json::Value> fail(const json::Value&) {
  return Err("broken");
}
Result<json::Value> succeed(const json::Value&) {
  return json::Value("ok");
}

TEST(ExecuteProposal, EmptyProposal) {
  Harness h;
  auto result = execute(h.runtime, proposal_of({}));
  EXPECT_TRUE(result.results.empty());
  EXPECT_EQ(
      formats::write_cost_summary_json(result.cost),
      R"({"tool_calls":0,"actions_executed":0,"actions_skipped":0,"total_duration_ms":0.0,"retries":0})");
  EXPECT_EQ(h.kinds(), Strings{"proposal_received"});
  EXPECT_EQ(json::to_compact(json::Value(h.log().events()[0].data)),
            R"({"action_count":0,"source":"tester"})");
  EXPECT_EQ(proposal_span(h).status, eventlog::SpanStatus::ok);
}

TEST(ExecuteProposal, CapabilityLimitOnActionCount) {
  // The limit is inclusive: with three actions, a limit of 3 lets all of them run, and a limit of
  // 2 rejects all three, not just the one too many.
  for (std::uint32_t limit : {3u, 2u}) {
    CapabilitySet caps;
    caps.max_actions = limit;
    EngineAttachments attachments;
    attachments.capabilities = caps;
    Harness h(std::move(attachments));
    auto result =
        execute(h.runtime, proposal_of({state_write("a", "k", 1), state_write("b", "k", 2),
                                        state_write("c", "k", 3)}));
    if (limit == 3) {
      EXPECT_EQ(statuses(result), (Strings{"a:succeeded", "b:succeeded", "c:succeeded"}));
      continue;
    }
    const std::string denied =
        ":rejected capability denied: proposal has 3 actions, max allowed is 2";
    EXPECT_EQ(statuses(result), (Strings{"a" + denied, "b" + denied, "c" + denied}));
    // The proposal is turned down before its first action starts, so nothing counts as executed,
    // no action event is logged and k is never written.
    EXPECT_EQ(result.cost.actions_executed, 0u);
    EXPECT_EQ(h.kinds(), Strings{"proposal_received"});
    EXPECT_FALSE(h.runtime->state->exists("k"));
    // The span is closed on this return too.
    EXPECT_TRUE(proposal_span(h).ended_at);
    EXPECT_EQ(proposal_span(h).status, eventlog::SpanStatus::error);
  }
}

TEST(ExecuteProposal, AbortSkipsTheRestAndRollsBack) {
  Harness h({}, {"broken"});
  h.callback->on("broken", fail);
  // A value from before the proposal tells a restore from a delete: after the rollback x must be 0
  // again, not absent.
  h.runtime->state->set("x", 0, "seed");
  // Three levels: w writes x; a, b and c depend on x; d depends on the y that b would write. The
  // failure of a aborts, as that is the default behavior, so b and c in the same level are skipped
  // with one reason and d, in a later level, with another.
  auto result = execute(h.runtime, proposal_of({
                                       state_write("w", "x", 1),
                                       depending_on(tool_call("a", "broken"), {"x"}),
                                       depending_on(state_write("b", "y", 1), {"x"}),
                                       depending_on(state_write("c", "z", 1), {"x"}),
                                       depending_on(state_read("d", "y"), {"y"}),
                                   }));
  EXPECT_EQ(statuses(result),
            (Strings{"w:succeeded", "a:failed broken", "b:skipped skipped due to abort",
                     "c:skipped skipped due to abort", "d:skipped skipped due to earlier abort"}));
  // The results still list w as succeeded though its write of 1 is undone; a status tells how the
  // action went, not what is left in the state.
  EXPECT_EQ(h.runtime->state->get("x"), json::Value(0));
  EXPECT_FALSE(h.runtime->state->exists("y"));
  const Strings kinds = h.kinds();
  EXPECT_EQ(Strings(kinds.end() - 2, kinds.end()), (Strings{"state_snapshot", "state_rollback"}));
  EXPECT_EQ(json::to_compact(json::Value(h.last(eventlog::EventKind::state_snapshot).data)),
            R"({"state":{"x":0}})");
  EXPECT_EQ(h.last(eventlog::EventKind::state_rollback).data.at("rolled_back_to"),
            "pre-proposal snapshot");
  EXPECT_EQ(proposal_span(h).status, eventlog::SpanStatus::error);
  EXPECT_EQ(result.cost.actions_skipped, 3u);
  // The failed a counts as executed along with w, so 2 executed and 3 skipped cover the five
  // actions.
  EXPECT_EQ(result.cost.actions_executed, 2u);
}

TEST(ExecuteProposal, RollbackKeepsWritesOfOtherWriters) {
  Harness h({}, {"broken"});
  h.runtime->state->set("x", 0, "seed");
  auto state = h.runtime->state;
  // The tool writes under another writer's name during its call, so this write falls between the
  // snapshot and the rollback. A rollback that put the whole snapshot back would lose it; only x
  // may return to its old value.
  h.callback->on("broken", [state](const json::Value&) -> Result<json::Value> {
    state->set("elsewhere", "kept", "another agent");
    return Err("broken");
  });
  execute(h.runtime,
          proposal_of({state_write("w", "x", 1), depending_on(tool_call("a", "broken"), {"x"})}));
  EXPECT_EQ(h.runtime->state->get("x"), json::Value(0));
  EXPECT_EQ(h.runtime->state->get("elsewhere"), json::Value("kept"));
}

TEST(ExecuteProposal, OnlyFailedAbortingActionsAbort) {
  Harness h({}, {"broken"});
  h.callback->on("broken", fail);
  // Three actions go wrong and none ends the run. The unregistered tool is rejected, which does
  // not abort even under the default behavior; a failure under retry stays a plain failure once
  // its two retries are used up; a failure under skip becomes a skip that carries the tool's
  // error. So the write after them still runs and is kept.
  auto result = execute(
      h.runtime, proposal_of({
                     tool_call("rejected", "unregistered"),
                     with_behavior(tool_call("retried", "broken"), ir::FailureBehavior::retry, 2),
                     with_behavior(tool_call("skipped", "broken"), ir::FailureBehavior::skip),
                     state_write("w", "k", 1),
                 }));
  EXPECT_EQ(statuses(result),
            (Strings{"rejected:rejected tool 'unregistered' is not registered",
                     "retried:failed broken", "skipped:skipped broken", "w:succeeded"}));
  EXPECT_EQ(h.runtime->state->get("k"), json::Value(1));
  EXPECT_EQ(result.cost.retries, 2u);
  EXPECT_EQ(result.cost.actions_skipped, 1u);
  // A rejected action counts as executed here: "rejected", "retried" and w make 3, and "skipped"
  // is the 1 above.
  EXPECT_EQ(result.cost.actions_executed, 3u);
  EXPECT_EQ(proposal_span(h).status, eventlog::SpanStatus::ok);
}

TEST(ExecuteProposal, RolledBackIdempotentResultsAreForgotten) {
  Harness h({}, {"broken"});
  h.callback->on("broken", fail);
  auto write = state_write("i1", "k", 1);
  write.idempotent = true;
  // i1 succeeds, then a fails and the rollback removes k. If the remembered result of i1 outlived
  // that, the same write in the next proposal would be answered from it and k would stay
  // unwritten.
  execute(h.runtime, proposal_of({write, depending_on(tool_call("a", "broken"), {"k"})}));
  // Only the id changes, so a repeat is recognized by the rest of the action. i2 has to run in
  // full; i3 follows a run that stood and is deduplicated without executing.
  write.id = "i2";
  auto again = execute(h.runtime, proposal_of({write}, "p2"));
  EXPECT_EQ(statuses(again), Strings{"i2:succeeded"});
  EXPECT_EQ(h.kinds_of("i2"),
            (Strings{"action_validated", "action_executing", "action_succeeded", "state_changed"}));
  write.id = "i3";
  execute(h.runtime, proposal_of({write}, "p3"));
  EXPECT_EQ(h.kinds_of("i3"), Strings{"action_deduplicated"});
}

TEST(ExecuteProposal, CostBudgetSkipsOnSequentialLevels) {
  struct Case {
    const char* name;
    CostBudget budget;
    std::vector<ir::Action> actions;
    Strings statuses;
  };
  const std::string over = ":skipped cost budget exceeded";
  CostBudget two_actions;
  two_actions.max_actions = 2;
  CostBudget one_tool_call;
  one_tool_call.max_tool_calls = 1;
  CostBudget no_time;
  no_time.max_duration_ms = 0.0;
  // With max_actions 2, a and b run, then c and d are skipped. With one tool call allowed, the
  // failed f does not keep t1 from running, and r, a state read, still passes after it; t2 is
  // skipped, and from then on r2 is skipped too, though r got through. A duration limit of zero is
  // used up before the first action.
  const Case cases[] = {
      {"max_actions",
       two_actions,
       {state_write("a", "k", 1), state_write("b", "k", 2), state_write("c", "k", 3),
        state_write("d", "k", 4)},
       {"a:succeeded", "b:succeeded", "c" + over, "d" + over}},
      {"max_tool_calls",
       one_tool_call,
       {with_behavior(tool_call("f", "broken"), ir::FailureBehavior::retry, 0),
        tool_call("t1", "fine"), state_read("r", "k"), tool_call("t2", "fine"),
        state_read("r2", "k")},
       {"f:failed broken", "t1:succeeded", "r:succeeded", "t2" + over, "r2" + over}},
      {"max_duration_ms", no_time, {state_write("a", "k", 1)}, {"a" + over}},
  };
  for (const Case& c : cases) {
    EngineAttachments attachments;
    attachments.cost_budget = c.budget;
    Harness h(std::move(attachments), {"broken", "fine"});
    h.callback->on("broken", fail);
    h.callback->on("fine", succeed);
    auto result = execute(h.runtime, proposal_of(c.actions));
    EXPECT_EQ(statuses(result), c.statuses) << c.name;
  }
}

TEST(ExecuteProposal, BudgetIsNotCheckedInsideConcurrentLevels) {
  CostBudget budget;
  budget.max_actions = 1;
  EngineAttachments attachments;
  attachments.cost_budget = budget;
  Harness h(std::move(attachments));
  auto skip = [](ir::Action a) { return with_behavior(std::move(a), ir::FailureBehavior::skip); };
  // Every member has skip behavior, so nothing in this level can abort and its members run
  // concurrently; all three pass a budget of one action. With the default behavior the level would
  // run in order, and b and c would be skipped.
  auto result = execute(h.runtime,
                        proposal_of({skip(state_write("a", "x", 1)), skip(state_write("b", "y", 1)),
                                     skip(state_write("c", "z", 1))}));
  EXPECT_EQ(statuses(result), (Strings{"a:succeeded", "b:succeeded", "c:succeeded"}));
}

TEST(ExecuteProposal, ConcurrentLevelInterleavesAndKeepsLevelOrder) {
  Harness h({}, {"slow", "fast"});
  h.callback->on("slow", succeed, 30ms);
  h.callback->on("fast", succeed);
  auto skip = [](ir::Action a) { return with_behavior(std::move(a), ir::FailureBehavior::skip); };
  auto result =
      execute(h.runtime, proposal_of({skip(tool_call("a", "slow")), skip(tool_call("b", "fast")),
                                      skip(state_write("c", "k", 1))}));
  // Results keep the order of the proposal, while finished() lists the calls as they ended. b and
  // c have no wait, so each runs to its end while a is suspended. The state_changed event of a
  // stems from c's write, made between a's start and its end.
  EXPECT_EQ(statuses(result), (Strings{"a:succeeded", "b:succeeded", "c:succeeded"}));
  EXPECT_EQ(h.callback->finished(), (Strings{"fast", "slow"}));
  // The slow member's start comes before the others' results, its success after them.
  EXPECT_EQ(h.kinds(), (Strings{"proposal_received", "action_validated@a", "action_executing@a",
                                "action_validated@b", "action_executing@b", "action_succeeded@b",
                                "action_validated@c", "action_executing@c", "action_succeeded@c",
                                "state_changed@c", "action_succeeded@a", "state_changed@a"}));
  // The slow action's changes take in what the others wrote meanwhile.
  EXPECT_EQ(json::to_compact(json::Value(result.results[0].state_changes)), R"({"k":1})");
}

// Waits a hundredth of what is asked, on the real timers.
class ShortSleeper final : public Sleeper {
 public:
  // The backoff has to remain a true suspension, since other members get their turn during it; a
  // wait of 100 ms becomes 1 ms.
  async::Task<void> sleep(std::chrono::nanoseconds duration) override {
    co_await async::sleep(duration / 100);
  }
};

TEST(ExecuteProposal, MembersRunWhileOneWaitsInItsBackoff) {
  EngineAttachments attachments;
  attachments.sleeper = std::make_shared<ShortSleeper>();
  Harness h(std::move(attachments), {"flaky", "fast"});
  h.callback->on("flaky", failing_then(1, "ok"));
  h.callback->on("fast", succeed);
  auto result = execute(
      h.runtime, proposal_of({with_behavior(tool_call("a", "flaky"), ir::FailureBehavior::retry, 2),
                              with_behavior(tool_call("b", "fast"), ir::FailureBehavior::skip),
                              with_behavior(tool_call("c", "fast"), ir::FailureBehavior::skip)}));
  EXPECT_EQ(statuses(result), (Strings{"a:succeeded", "b:succeeded", "c:succeeded"}));
  EXPECT_EQ(result.cost.retries, 1u);
  const Strings kinds = h.kinds();
  auto at = [&](const std::string& k) {
    return std::find(kinds.begin(), kinds.end(), k) - kinds.begin();
  };
  // a fails before b has succeeded and is retried after c has succeeded, so both of them ran
  // inside its backoff.
  EXPECT_LT(at("action_failed@a"), at("action_succeeded@b"));
  EXPECT_LT(at("action_succeeded@c"), at("action_retrying@a"));
}

// A check racing a run (a time-out here; in the module, the signal watch of Ctrl-C) ends it
// between two actions or two files of a walk, though no built-in tool ever waits: every action
// that ran is in the log, and none that had not begun runs. The runtime then answers its next run.
TEST(ExecuteProposal, ACheckRacingARunOfBuiltinToolsEndsItBetweenTwoActionsOrTwoFiles) {
  TempTree tree;
  std::string lines;  // short lines, none of them matching: each file takes a while
  // Ten thousand lines of 10 bytes make 100 KB a file, about 10 MB over the hundred files; the
  // walk, like the 3000 writes below, must outlast the 10 ms time-out.
  for (int i = 0; i < 10'000; ++i) lines += "some text\n";
  for (int i = 0; i < 100; ++i)
    tree.write("big/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", lines);
  constexpr int kWrites = 3000;
  // The behavior picks how the level runs: abort makes the writes follow one another, skip lets
  // them run concurrently.
  auto writes = [&](ir::FailureBehavior behavior) {
    std::vector<ir::Action> actions;
    for (int i = 0; i < kWrites; ++i) {
      const std::string n = std::to_string(i);
      actions.push_back(
          with_behavior(tool_call("w" + n, "write_file",
                                  {{"path", tree.path("out-" + n + ".txt")}, {"content", "new"}}),
                        behavior));
    }
    return actions;
  };
  struct Case {
    const char* name;
    std::vector<ir::Action> actions;
  } cases[] = {
      {"writes one after another", writes(ir::FailureBehavior::abort)},
      {"writes of one concurrent level", writes(ir::FailureBehavior::skip)},
      {"a walk, then a write",
       {tool_call("g", "grep_files", {{"pattern", "needle"}, {"path", tree.path("big")}}),
        tool_call("w", "write_file", {{"path", tree.path("out-after.txt")}, {"content", "new"}})}},
  };
  for (Case& c : cases) {
    Harness h({}, {"write_file", "grep_files"});
    // Two results are nested here: the outer one tells whether the event loop drove the task to
    // its end, the inner one whether the run beat the time-out. The first must be ok and the
    // second must not.
    auto raced = async::block_on(
        async::timeout(10ms, engine_execute_proposal(h.runtime, proposal_of(c.actions))));
    ASSERT_TRUE(raced.ok()) << c.name;
    EXPECT_FALSE(raced->ok()) << c.name << ": the run was ended";
    int written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tree.root()))
      written += entry.path().filename().string().starts_with("out-") ? 1 : 0;
    const Strings kinds = h.kinds();
    const auto succeeded = std::count_if(kinds.begin(), kinds.end(), [](const std::string& k) {
      return k.starts_with("action_succeeded@");
    });
    // Each file on disk needs its success event and each success event its file; an action cut off
    // between its write and its event would break the equality.
    EXPECT_EQ(succeeded, written) << c.name;
    EXPECT_LT(written, static_cast<int>(c.actions.size())) << c.name;
    // Only the walk case has two actions. Its grep began but has no result event and the write
    // after it never started, so both counts above are 0.
    if (c.actions.size() == 2) {
      EXPECT_EQ(h.kinds_of("g"), (Strings{"action_validated", "action_executing"}))
          << "ended inside the walk";
    }
    EXPECT_EQ(statuses(execute(h.runtime, proposal_of({state_write("next", "k", 1)}))),
              Strings{"next:succeeded"})
        << c.name;
    // The tree is shared by the cases, and out- files left in it would be counted as writes of the
    // next one.
    for (const auto& entry : std::filesystem::directory_iterator(tree.root())) {
      if (entry.path().filename().string().starts_with("out-"))
        std::filesystem::remove(entry.path());
    }
  }
}

TEST(ExecuteProposal, LevelWithAnAbortingActionRunsInOrder) {
  Harness h({}, {"slow", "fast"});
  h.callback->on("slow", succeed, 20ms);
  h.callback->on("fast", succeed);
  // a may abort, so b has to wait until a is done, although b itself could not abort. Run
  // concurrently, "fast" would finish first, as "slow" takes 20 ms.
  execute(h.runtime,
          proposal_of({tool_call("a", "slow"),
                       with_behavior(tool_call("b", "fast"), ir::FailureBehavior::skip)}));
  EXPECT_EQ(h.callback->finished(), (Strings{"slow", "fast"}));
}

TEST(ExecuteProposal, DiagnosticsNameTheProposalAndEachAction) {
  core::ScopedTraceCapture capture;
  Harness h;
  execute(h.runtime, proposal_of({state_write("w", "k", 1)}));
  Strings spans;
  for (const auto& span : capture.spans()) {
    EXPECT_EQ(span.target, "kel_engine::executor");
    spans.push_back(span.name);
  }
  EXPECT_EQ(spans, (Strings{"proposal.execute", "action.process"}));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "action completed");
  EXPECT_EQ(capture.events()[0].fields[0], (core::TraceField{"status", std::string("Succeeded")}));
}

TEST(ExecuteProposal, StatesBeforeShowTheStateAtTheLevelStart) {
  EngineAttachments attachments;
  attachments.trajectory_store = TrajectoryStore{::testing::TempDir()};
  Harness h(std::move(attachments));
  h.runtime->state->set("k", "old", "seed");
  auto skip = [](ir::Action a) { return with_behavior(std::move(a), ir::FailureBehavior::skip); };
  auto read = skip(state_read("r", "k"));
  read.expected_effects = {{"k", "seen"}};
  // w and r share a level, so both entries show k as "old", even that of r, which stands after the
  // write. n has an entry too, but an empty one: its own key is not in the state, and the k that
  // is there does not belong to it.
  auto run_out = run(execute_proposal_once(
      h.runtime,
      proposal_of({skip(state_write("w", "k", "new")), read, skip(state_read("n", "none"))})));
  EXPECT_EQ(json::to_compact(json::Value(run_out.states_before.at("w"))), R"({"k":"old"})");
  EXPECT_EQ(json::to_compact(json::Value(run_out.states_before.at("r"))), R"({"k":"old"})");
  EXPECT_TRUE(run_out.states_before.at("n").empty());
}

TEST(ExecuteProposal, StatesBeforeAreNotReadWithoutTrajectories) {
  Harness h;
  auto run_out = run(execute_proposal_once(h.runtime, proposal_of({state_write("w", "k", 1)})));
  EXPECT_TRUE(run_out.states_before.empty());
}

TEST(ExecuteProposal, ResultsOfSharedIdsStandAtTheLaterPosition) {
  Harness h;
  auto result = execute(h.runtime, proposal_of({state_write("d", "k", 1), state_read("e", "j"),
                                                state_write("d", "k", 2)}));
  // Both results of d are placed by the last position of that id, 2, and so come after e at
  // position 1; the list no longer follows the order of the proposal.
  EXPECT_EQ(statuses(result), (Strings{"e:succeeded", "d:succeeded", "d:succeeded"}));
  EXPECT_EQ(result.results[1].output, json::Value("written: k"));
}

TEST(ExecuteProposal, CostSummaryCountsOverTheResults) {
  Harness h({}, {"flaky"});
  h.callback->on("flaky", failing_then(2, "ok"));
  auto result = execute(
      h.runtime, proposal_of({with_behavior(tool_call("t", "flaky"), ir::FailureBehavior::retry, 5),
                              state_write("w", "k", 1), tool_call("u", "unregistered")}));
  // t counts as one tool call however many tries it took. The rejected u adds no tool call and no
  // time, yet it is among the 3 executed actions.
  EXPECT_EQ(result.cost.tool_calls, 1u);
  EXPECT_EQ(result.cost.retries, 2u);
  EXPECT_EQ(result.cost.actions_executed, 3u);
  EXPECT_DOUBLE_EQ(result.cost.total_duration_ms,
                   *result.results[0].duration_ms + *result.results[1].duration_ms);
}

}  // namespace
}  // namespace kel::engine
