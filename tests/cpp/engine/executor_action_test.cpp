// Execution of one action: reuse, rejections, attempts with back-off and
// time limits, and what success writes and reports.
#include <gtest/gtest.h>

#include <limits>

#include "engine/action_execution.h"
#include "engine_test_support.h"

namespace kel::engine {
namespace {

using namespace testing;
using formats::ActionStatus;

// Runs single actions directly through the executor, without a proposal run around them, and
// checks the returned outcome against three other witnesses: the event log, the recorded waits and
// the callback's calls. Most tests script a tool, execute one action and compare all the traces it
// left. Pure helpers for back-off and deadlines are tested by value at their numeric edges. The
// last test goes one layer up, where the same execution is wrapped in a span whose status is
// derived from the result.
ActionOutcome execute_one(Harness& h, const ir::Action& action) {
  return run(execute_action(h.runtime, action, "p"));
}

// A returned message counts as a violation, so this rule refuses every action it is asked about.
class DenyRule final : public state::PolicyRule {
 public:
  explicit DenyRule(std::string message) : message_(std::move(message)) {}
  std::optional<std::string> check(const ir::Action&, const state::StateStore&) const override {
    return message_;
  }

 private:
  std::string message_;
};

TEST(ExecuteAction, RetriesWithDoublingBackoffUntilExhausted) {
  Harness h({}, {"flaky"});
  // 100 failures are far more than the three attempts allowed, so the tool cannot recover and the
  // retries run out.
  h.callback->on("flaky", failing_then(100, nullptr));
  auto outcome =
      execute_one(h, with_behavior(tool_call("a", "flaky"), ir::FailureBehavior::retry, 2));
  EXPECT_EQ(outcome.result.status, ActionStatus::failed);
  // Two retries make three attempts, and the error kept is that of the last one.
  EXPECT_EQ(outcome.result.error, "boom 3");
  EXPECT_EQ(outcome.retries, 2u);
  EXPECT_FALSE(outcome.result.duration_ms);
  EXPECT_EQ(h.kinds_of("a"),
            (std::vector<std::string>{"action_validated", "action_executing", "action_failed",
                                      "action_retrying", "action_executing", "action_failed",
                                      "action_retrying", "action_executing", "action_failed"}));
  // Only the gaps between attempts are waited for: 100 ms before the second and 200 ms before the
  // third, with none after the final failure.
  EXPECT_EQ(h.sleeper->waits(), (std::vector<std::chrono::nanoseconds>{100ms, 200ms}));
  // The retry event carries the number of the attempt about to start, while the failure event
  // carries the one that has just ended. Both read 3 here because the last retry leads to the last
  // failure.
  EXPECT_EQ(h.last(eventlog::EventKind::action_retrying).data.at("attempt"), 3);
  EXPECT_EQ(json::to_compact(json::Value(h.last(eventlog::EventKind::action_failed).data)),
            R"({"attempt":3,"error":"boom 3"})");
}

TEST(ExecuteAction, AttemptCountFollowsFailureBehavior) {
  struct Case {
    ir::FailureBehavior behavior;
    std::uint32_t max_retries;
    int failures;
    ActionStatus status;
    std::uint32_t retries;
  };
  const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  // One failure under abort or skip ends the action even with five retries on offer. Under retry
  // with 3, the second attempt answers, so just one retry is counted and the spare ones are not
  // used.
  const Case cases[] = {
      {ir::FailureBehavior::abort, 5, 1, ActionStatus::failed, 0},
      {ir::FailureBehavior::skip, 5, 1, ActionStatus::skipped, 0},
      {ir::FailureBehavior::retry, 0, 1, ActionStatus::failed, 0},
      {ir::FailureBehavior::retry, 3, 1, ActionStatus::succeeded, 1},
      // The largest retry count still makes attempts instead of wrapping to none.
      {ir::FailureBehavior::retry, most, 2, ActionStatus::succeeded, 2},
  };
  for (const Case& c : cases) {
    // A fresh harness per case gives each one an empty log and a callback with no earlier calls.
    Harness h({}, {"flaky"});
    h.callback->on("flaky", failing_then(c.failures, "done"));
    auto outcome =
        execute_one(h, with_behavior(tool_call("a", "flaky"), c.behavior, c.max_retries));
    EXPECT_EQ(outcome.result.status, c.status) << c.max_retries;
    EXPECT_EQ(outcome.retries, c.retries) << c.max_retries;
    // Skipping does not hide the cause; the result still carries the error of the attempt.
    if (c.status == ActionStatus::skipped) {
      EXPECT_EQ(outcome.result.error, "boom 1");
    }
  }
}

TEST(ExecuteAction, BackoffSaturatesAndIsClamped) {
  // The wait is 100 ms doubled for each further retry: index 4 gives 100 * 8 = 800 and index 10
  // gives 100 * 512 = 51200. Index 11 would give 102400 and is held at the cap. At the larger
  // indexes a plain shift or multiplication would overflow, so the cap has to be decided without
  // computing the product.
  const std::pair<std::uint32_t, std::chrono::nanoseconds> cases[] = {
      {1, 100ms},
      {2, 200ms},
      {4, 800ms},
      {10, 51200ms},
      {11, kMaxRetryBackoff},
      {59, kMaxRetryBackoff},
      {64, kMaxRetryBackoff},
      {std::numeric_limits<std::uint32_t>::max(), kMaxRetryBackoff}};
  for (const auto& [index, wait] : cases) EXPECT_EQ(retry_backoff(index), wait) << index;
}

TEST(ExecuteAction, DeadlinesTheClockCannotHoldMeanNone) {
  EXPECT_EQ(attempt_deadline(std::nullopt), std::nullopt);
  // Zero is a real limit that has run out at once and must not be confused with no limit.
  EXPECT_EQ(attempt_deadline(0), std::chrono::nanoseconds(0));
  EXPECT_EQ(attempt_deadline(1500), std::chrono::nanoseconds(1500ms));
  // The largest millisecond count times a million does not fit into a signed 64-bit nanosecond
  // value. It is treated as no deadline, since a wrapped product could land in the past and fail
  // the action immediately.
  EXPECT_EQ(attempt_deadline(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

TEST(ExecuteAction, TimeLimits) {
  Harness h({}, {"slow"});
  // The 10-second delay is far above both limits, so the outcome does not depend on machine speed,
  // and the test ends early because the call is not waited for to its end.
  h.callback->on(
      "slow", [](const json::Value&) -> Result<json::Value> { return json::Value("late"); }, 10s);
  auto slow = tool_call("s", "slow");
  for (std::uint64_t limit : {0, 5}) {
    slow.timeout_ms = limit;
    auto outcome = execute_one(h, slow);
    EXPECT_EQ(outcome.result.status, ActionStatus::failed);
    EXPECT_EQ(outcome.result.error, "action timed out after " + std::to_string(limit) + "ms");
  }
  // Both calls were still in their delay when the limit struck, so neither handler ran.
  EXPECT_TRUE(h.callback->finished().empty());
  // Two entries show that the tool is called even with a limit of zero. That first call is not
  // marked as time-limited; the one with 5 ms is.
  EXPECT_EQ(h.callback->time_limits(), (std::vector<bool>{false, true}))
      << "only a limit above zero may abandon a call that is running";
}

TEST(ExecuteAction, AZeroLimitSucceedsExactlyWhenTheDispatchNeverWaits) {
  Harness h({}, {"quick", "brief"});
  const auto answer = [](const json::Value&) -> Result<json::Value> { return json::Value("ok"); };
  h.callback->on("quick", answer);
  h.callback->on("brief", answer, 1ms);
  // The array is not const because the loop sets the time limit on each action.
  struct Case {
    ir::Action action;
    ActionStatus status;
  } cases[] = {
      {state_write("w", "k", 1), ActionStatus::succeeded},
      {state_read("r", "k"), ActionStatus::succeeded},
      {tool_call("q", "quick"), ActionStatus::succeeded},
      // However short the wait, the dispatch has to wait.
      {tool_call("b", "brief"), ActionStatus::failed},
  };
  for (Case& c : cases) {
    c.action.timeout_ms = 0;
    // Fifty rounds expose an outcome that depends on timing; it must be the same each time. The
    // loop variable hides the `run` helper inside this block, which is harmless as `execute_one`
    // does the blocking.
    for (int run = 0; run < 50; ++run) {
      auto outcome = execute_one(h, c.action);
      ASSERT_EQ(outcome.result.status, c.status) << c.action.id << " run " << run;
      if (c.status == ActionStatus::failed) {
        EXPECT_EQ(outcome.result.error, "action timed out after 0ms");
      }
    }
  }
}

TEST(ExecuteAction, ExpectedEffectsOverrideWhatTheDispatchWrote) {
  Harness h;
  auto write = state_write("w", "k", 2);
  // The action writes 2 and the expected effect then sets the same key to 1, so the effect must be
  // applied after the dispatch. The reported changes merge both sources: "k" appears once with its
  // final value, next to "done".
  write.expected_effects = {{"k", 1}, {"done", true}};
  auto outcome = execute_one(h, write);
  EXPECT_EQ(h.runtime->state->get("k"), json::Value(1));
  EXPECT_EQ(json::to_compact(json::Value(outcome.result.state_changes)), R"({"done":true,"k":1})");
  EXPECT_EQ(outcome.result.output, json::Value("written: k"));
  // Two keys changed, yet a single event reports them together.
  EXPECT_EQ(h.kinds_of("w"), (std::vector<std::string>{"action_validated", "action_executing",
                                                       "action_succeeded", "state_changed"}));
}

TEST(ExecuteAction, SuccessWithoutChangesHasNoStateChangedEvent) {
  Harness h;
  // The key was never written; reading an absent key is still a success.
  auto outcome = execute_one(h, state_read("r", "k"));
  EXPECT_TRUE(outcome.result.state_changes.empty());
  EXPECT_EQ(h.kinds_of("r"),
            (std::vector<std::string>{"action_validated", "action_executing", "action_succeeded"}));
}

TEST(ExecuteAction, IdempotentTwinReusesTheStoredResult) {
  Harness h({}, {"lookup"});
  h.callback->on("lookup",
                 [](const json::Value&) -> Result<json::Value> { return json::Value("answer"); });
  auto first = tool_call("a", "lookup", {{"x", 1}, {"y", 2}});
  first.idempotent = true;
  // The twin has another id and lists its parameters in the other order, so a match can rest on
  // neither of these.
  auto twin = tool_call("b", "lookup", {{"y", 2}, {"x", 1}});
  twin.idempotent = true;
  // Reuse returns the stored result without applying the twin's own effects, so this key must stay
  // absent.
  twin.expected_effects = {{"never", 1}};
  execute_one(h, first);
  auto reused = execute_one(h, twin);
  EXPECT_EQ(reused.result.action_id, "b");
  EXPECT_EQ(reused.result.status, ActionStatus::succeeded);
  EXPECT_EQ(reused.result.output, json::Value("answer"));
  EXPECT_EQ(reused.result.duration_ms, 0.0);
  // The reuse is settled before validation and execution, so this is the action's entire trail in
  // the log.
  EXPECT_EQ(h.kinds_of("b"), std::vector<std::string>{"action_deduplicated"});
  EXPECT_EQ(h.last(eventlog::EventKind::action_deduplicated).data.at("cached_action_id"), "a");
  EXPECT_FALSE(h.runtime->state->exists("never"));
  EXPECT_EQ(h.callback->calls().size(), 1u);

  // Without the flag the action runs every time.
  first.idempotent = false;
  execute_one(h, first);
  EXPECT_EQ(h.callback->calls().size(), 2u);
}

TEST(ExecuteAction, Rejections) {
  CapabilitySet caps;
  // "rm" is also registered below, so its rejection can come only from the capability rule and not
  // from a missing registration.
  caps.denied_tools = {"rm"};
  caps.allowed_state_keys = {"ok"};
  EngineAttachments attachments;
  attachments.capabilities = caps;
  Harness h(std::move(attachments), {"rm"});
  ir::ToolSchema needs;
  needs.name = "needs";
  needs.parameters = {{"required", {"path", "mode"}}};
  ASSERT_TRUE(run(engine_register_tool(h.runtime, needs)).ok());
  // Both rules refuse everything, yet the first three cases report a capability or parameter
  // error. This pins the order: policies are asked after those checks. In the last case both
  // messages are joined, so the first refusal does not stop the second rule from being asked.
  h.runtime->policies->value.register_rule("first", std::make_unique<DenyRule>("no"));
  h.runtime->policies->value.register_rule("second", std::make_unique<DenyRule>("never"));
  struct Case {
    ir::Action action;
    std::string error;
    std::string event;
  };
  const Case cases[] = {
      {tool_call("a", "rm"), "capability denied: tool 'rm' not allowed", "action_rejected"},
      {state_write("a", "secret", 1), "capability denied: state key 'secret' not allowed",
       "action_rejected"},
      {tool_call("a", "needs"),
       "missing required parameter 'path' for tool 'needs'; missing required parameter 'mode' for "
       "tool 'needs'",
       "action_rejected"},
      {state_write("a", "ok", 1), "policy 'first': no; policy 'second': never", "policy_violation"},
  };
  for (const Case& c : cases) {
    // The cases share one log and the action id "a", so the position before each run is what
    // separates their events. Exactly one new event also proves that the action never started.
    const std::size_t before = h.log().event_count();
    auto outcome = execute_one(h, c.action);
    EXPECT_EQ(outcome.result.status, ActionStatus::rejected);
    EXPECT_EQ(outcome.result.error, c.error);
    EXPECT_EQ(h.kinds(before), std::vector<std::string>{c.event + "@a"});
  }
}

TEST(ExecuteActionInSpan, SpanStatusFollowsTheResult) {
  Harness h({}, {"flaky"});
  h.callback->on("flaky", failing_then(1, "x"));
  // The span has three outcomes: success gives ok, a skipped failure stays unset, and a rejection
  // gives error. The tool fails on its first call, which is all that the skip behavior allows.
  const std::pair<ir::Action, eventlog::SpanStatus> cases[] = {
      {state_write("w", "k", 1), eventlog::SpanStatus::ok},
      {with_behavior(tool_call("f", "flaky"), ir::FailureBehavior::skip),
       eventlog::SpanStatus::unset},
      {tool_call("u", "unregistered"), eventlog::SpanStatus::error},
  };
  // The ids are made here so that the checks below can tell that the span took them from the
  // context and did not create its own.
  const core::Uuid trace = core::new_uuid_v4_bytes();
  const core::Uuid parent = core::new_uuid_v4_bytes();
  for (const auto& [action, status] : cases) {
    run(execute_action_in_span(h.runtime, action, RunContext{"p", trace, parent}));
    // The reference is taken anew in each round, after the run has ended, so it refers to the span
    // just added.
    const auto& span = h.log().spans().back();
    EXPECT_EQ(span.name, "action." + std::string(ir::action_type_name(action.type)));
    EXPECT_EQ(span.parent_span_id, parent);
    EXPECT_EQ(span.trace_id, trace);
    EXPECT_EQ(span.data.at("action_id"), action.id);
    // The tool entry exists only for actions that name a tool, so the state write must not have
    // one.
    EXPECT_EQ(span.data.contains("tool"), action.tool.has_value());
    EXPECT_TRUE(span.ended_at);
    EXPECT_EQ(span.status, status) << action.id;
  }
}

}  // namespace
}  // namespace kel::engine
