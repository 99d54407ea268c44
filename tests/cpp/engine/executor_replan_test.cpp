// Replanning around the executor, the trajectory line of each call, and the
// learning hooks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/ids.h"
#include "engine/learning_hooks.h"
#include "engine/trajectory.h"
#include "engine_test_support.h"

namespace kel::engine {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Answers each replan with the next scripted proposal (or error), and keeps
// the contexts it was given.
class ScriptedReplanner final : public ReplanCallback {
 public:
  std::vector<Result<ir::ActionProposal>> answers;
  std::vector<ReplanContext> contexts;

  async::Task<Result<ir::ActionProposal>> replan(const ReplanContext& context) override {
    contexts.push_back(context);
    // The current call is already in contexts, so its size is at least 1. Once the script runs
    // out, the last answer repeats: with one answer, the third call takes min(3, 1) - 1 = 0. With
    // no answers the index wraps around and at() throws, so a test that gets as far as replanning
    // must set at least one.
    const std::size_t i = std::min(contexts.size(), answers.size()) - 1;
    co_return answers.at(i);
  }
};

class RejectingVerifier final : public ReplacementVerifier {
 public:
  std::vector<std::string> errors(const ir::ActionProposal&, const state::StateSnapshot&,
                                  const std::unordered_set<std::string>& tool_names,
                                  std::size_t max_actions) override {
    EXPECT_TRUE(tool_names.contains("broken"));
    EXPECT_EQ(max_actions, 100u);
    return {"first problem", "second problem"};
  }
};

Result<json::Value> fail(const json::Value&) {
  return Err("broken");
}

// A harness whose proposals fail on the tool "broken", with replanning set up.
struct ReplanHarness {
  std::shared_ptr<ScriptedReplanner> replanner = std::make_shared<ScriptedReplanner>();
  std::unique_ptr<Harness> h;

  explicit ReplanHarness(ReplanConfig config,
                         std::shared_ptr<ReplacementVerifier> verifier = nullptr) {
    EngineAttachments attachments;
    attachments.replan_callback = replanner;
    attachments.verifier = std::move(verifier);
    h = std::make_unique<Harness>(std::move(attachments), Strings{"broken"});
    h->callback->on("broken", fail);
    run(engine_set_replan_config(h->runtime, config));
  }
  // The replanning events as "kind attempt-or-attempts".
  Strings replan_events() const {
    Strings out;
    for (const auto& e : h->log().events()) {
      const std::string kind(eventlog::event_kind_name(e.kind));
      if (!kind.starts_with("replan")) continue;
      // Replanning events are filed under the id of the caller's proposal, p1, even while a
      // replacement such as r1 is the current one, and they belong to no action.
      EXPECT_EQ(e.proposal_id, "p1");
      EXPECT_FALSE(e.action_id);
      // The number stands under either of two keys; the exhausted event after a callback error,
      // for one, uses "attempt". With neither key at() throws.
      auto n = e.data.contains("attempt") ? e.data.at("attempt") : e.data.at("attempts");
      out.push_back(kind + " " + json::to_compact(n));
    }
    return out;
  }
  // Each run of a proposal logs one proposal_received, be it the first run, a replacement or a
  // rerun, so counting these events counts the runs.
  std::size_t executions() const {
    std::size_t n = 0;
    for (const auto& e : h->log().events()) n += e.kind == eventlog::EventKind::proposal_received;
    return n;
  }
};

ir::ActionProposal failing_proposal(std::string id = "p1") {
  auto p = proposal_of({tool_call("t", "broken", {{"path", "x"}})}, std::move(id));
  p.context = {{"goal", "g"}};
  return p;
}

TEST(Replanning, DisabledByDefault) {
  ReplanHarness r(ReplanConfig{});
  execute(r.h->runtime, failing_proposal());
  EXPECT_EQ(r.executions(), 1u);
  EXPECT_TRUE(r.replan_events().empty());
  EXPECT_TRUE(r.replanner->contexts.empty());
}

TEST(Replanning, RejectedAndSkippedActionsAreNoFailures) {
  ReplanHarness r(ReplanConfig{2, 0, true});
  // Two replans are allowed, but u ends as rejected and s as skipped, and only the status failed
  // sets off a replan.
  execute(r.h->runtime,
          proposal_of({tool_call("u", "unregistered"),
                       with_behavior(tool_call("s", "broken"), ir::FailureBehavior::skip)}));
  EXPECT_EQ(r.executions(), 1u);
}

TEST(Replanning, FailingReplacementsExhaustTheReplans) {
  ReplanHarness r(ReplanConfig{2, 0, false});
  r.replanner->answers = {failing_proposal("r1"), failing_proposal("r2")};
  auto result = execute(r.h->runtime, failing_proposal());
  // The caller's proposal and two replacements make three runs. What comes back is the result of
  // the last run, r2, though that one failed too.
  EXPECT_EQ(r.executions(), 3u);
  EXPECT_EQ(r.replan_events(),
            (Strings{"replan_attempted 1", "replan_proposal_received 1", "replan_attempted 2",
                     "replan_proposal_received 2", "replan_exhausted 2"}));
  EXPECT_EQ(result.proposal_id, "r2");
}

TEST(Replanning, RejectedReplacementsRerunTheCurrentProposal) {
  ReplanHarness r(ReplanConfig{2, 0, true}, std::make_shared<RejectingVerifier>());
  // One answer serves both attempts. The verifier turns it down each time, so r1 never runs and p1
  // is run again in its place: 1 + 2 = 3 runs, and the result is p1's.
  r.replanner->answers = {failing_proposal("r1")};
  auto result = execute(r.h->runtime, failing_proposal());
  EXPECT_EQ(r.executions(), 3u);
  EXPECT_EQ(result.proposal_id, "p1");
  EXPECT_EQ(r.replan_events(),
            (Strings{"replan_attempted 1", "replan_rejected 1", "replan_attempted 2",
                     "replan_rejected 2", "replan_exhausted 2"}));
  EXPECT_EQ(r.h->last(eventlog::EventKind::replan_rejected).data.at("errors"),
            "first problem; second problem");
}

TEST(Replanning, TheDefaultVerifierSimulatesReplacements) {
  ReplanHarness r(ReplanConfig{1, 0, true});
  // With no verifier given, the default one judges. This replacement calls an unregistered tool
  // and is rejected before it can run, so the result stays that of p1.
  r.replanner->answers = {proposal_of({tool_call("t2", "nowhere")}, "r1")};
  auto result = execute(r.h->runtime, failing_proposal());
  EXPECT_EQ(result.proposal_id, "p1");
  EXPECT_EQ(r.replan_events(),
            (Strings{"replan_attempted 1", "replan_rejected 1", "replan_exhausted 1"}));
  const std::string errors = r.h->last(eventlog::EventKind::replan_rejected).data.at("errors");
  EXPECT_NE(errors.find("nowhere"), std::string::npos) << errors;
}

TEST(Replanning, CallbackErrorEndsReplanning) {
  ReplanHarness r(ReplanConfig{3, 0, true});
  // An error from the callback ends replanning at once, although two of the three replans are
  // still left.
  r.replanner->answers = {Err("no idea")};
  execute(r.h->runtime, failing_proposal());
  EXPECT_EQ(r.replan_events(), (Strings{"replan_attempted 1", "replan_exhausted 1"}));
  EXPECT_EQ(json::to_compact(json::Value(r.h->last(eventlog::EventKind::replan_exhausted).data)),
            R"({"attempt":1,"error":"no idea","reason":"callback_error"})");
}

TEST(Replanning, SuccessfulReplacementReturnsOnlyItsResults) {
  ReplanHarness r(ReplanConfig{1, 1500, true});
  r.replanner->answers = {proposal_of({state_write("fix", "k", 1)}, "r1")};
  auto result = execute(r.h->runtime, failing_proposal());
  // The failed t of the first run is not in the list: the results of earlier runs are dropped, not
  // merged.
  EXPECT_EQ(statuses(result), Strings{"fix:succeeded"});
  EXPECT_EQ(r.h->sleeper->waits(), std::vector<std::chrono::nanoseconds>{1500ms});
  EXPECT_EQ(json::to_compact(json::Value(r.h->last(eventlog::EventKind::replan_attempted).data)),
            R"({"attempt":1,"failed_count":1})");
  EXPECT_EQ(r.h->last(eventlog::EventKind::replan_proposal_received).data.at("new_action_count"),
            1);
}

TEST(Replanning, ContextsDescribeTheCallersProposalAndTheCurrentFailures) {
  ReplanHarness r(ReplanConfig{3, 0, false});
  // With 0 retries t2 fails at once but does not abort, so the write of "ok" is not rolled back
  // and shows up both as completed and in the state snapshot. Being the only answer, this proposal
  // is replayed for all three replans.
  auto replacement = proposal_of(
      {state_write("ok", "k", 1),
       with_behavior(tool_call("t2", "broken", {{"path", "y"}}), ir::FailureBehavior::retry, 0)},
      "r");
  r.replanner->answers = {replacement};
  execute(r.h->runtime, failing_proposal());
  ASSERT_EQ(r.replanner->contexts.size(), 3u);
  const auto& first = r.replanner->contexts[0];
  const auto& third = r.replanner->contexts[2];
  // Attempts count from 1, and the remaining replans leave out the current one: 3 - 1 = 2 at the
  // first, 3 - 3 = 0 at the last.
  EXPECT_EQ(std::pair(first.attempt, first.remaining_replans), std::pair(1u, 2u));
  EXPECT_EQ(std::pair(third.attempt, third.remaining_replans), std::pair(3u, 0u));
  // A context draws on two proposals. Id, source, action count and context are those of the
  // caller's, so action_count is 1 although the replacement has two actions; the completed and
  // failed actions come from the latest run.
  EXPECT_EQ(third.proposal_id, "p1");
  EXPECT_EQ(third.source, "tester");
  EXPECT_EQ(third.action_count, 1u);
  EXPECT_EQ(json::to_compact(json::Value(third.context)), R"({"goal":"g"})");
  EXPECT_EQ(third.completed_action_ids, Strings{"ok"});
  ASSERT_EQ(third.failed_actions.size(), 1u);
  EXPECT_EQ(third.failed_actions[0].action_id, "t2");
  EXPECT_EQ(third.failed_actions[0].error, "broken");
  EXPECT_EQ(third.failed_actions[0].tool, "broken");
  EXPECT_EQ(json::to_compact(json::Value(third.failed_actions[0].parameters)), R"({"path":"y"})");
  EXPECT_EQ(third.state_snapshot.at("k"), 1);
}

class TrajectoryTest : public ::testing::Test {
 protected:
  // The wall clock is set to one moment, which fixes both the timestamp in a line and the date in
  // the name of its file.
  TrajectoryTest() : clock_(*core::parse_rfc3339("2024-05-01T12:30:00Z")), installed_(clock_) {
    // Only the path is made up here. The directory itself must not exist yet, as one test checks
    // that a run without a store does not create it.
    dir_ = std::filesystem::temp_directory_path() / ("kel-trajectory-" + core::new_uuid_v4());
  }
  // A path that does not exist is no error for remove_all, so tests that write nothing can end
  // here too.
  ~TrajectoryTest() override { std::filesystem::remove_all(dir_); }

  Harness harness(std::optional<std::filesystem::path> dir) {
    EngineAttachments attachments;
    if (dir) attachments.trajectory_store = TrajectoryStore{*dir};
    // Nothing advances this clock, so the durations in a line are exactly 0.0.
    attachments.clock = std::make_shared<ManualMonotonicClock>();
    Harness h(std::move(attachments), {"broken"});
    h.callback->on("broken", fail);
    return h;
  }
  std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The order of these two matters: installed_ is built from clock_, so clock_ must be constructed
  // before it and destroyed after it.
  core::ManualClock clock_;
  core::ScopedClock installed_;
  std::filesystem::path dir_;
};

TEST_F(TrajectoryTest, OneLinePerCallWithKeysInOrder) {
  Harness h = harness(dir_);
  execute(h.runtime,
          proposal_of({state_write("w", "k", 1),
                       with_behavior(tool_call("s", "broken"), ir::FailureBehavior::skip),
                       tool_call("r", "unregistered")}));
  // The line is compared as text, so the order of keys, a null tool and the final newline all
  // count. Only w, which succeeded, has a duration, a state after and a reward of 1; s has no
  // reward at all, r has 0. The outcome is success in spite of s and r.
  EXPECT_EQ(
      read_file(dir_ / "trajectories-2024-05-01.jsonl"),
      R"({"proposal_id":"p1","source":"tester","action_count":3,"events":[)"
      R"({"kind":"action_succeeded","action_id":"w","tool":null,"data":{},"duration_ms":0.0,)"
      R"("state_before":{},"state_after":{"k":1},"reward":1.0},)"
      R"({"kind":"action_skipped","action_id":"s","tool":"broken","data":{"error":"broken"},"state_before":{}},)"
      R"({"kind":"action_rejected","action_id":"r","tool":"unregistered",)"
      R"("data":{"error":"tool 'unregistered' is not registered"},"state_before":{},"reward":0.0}],)"
      R"("outcome":"success","timestamp":"2024-05-01T12:30:00Z","duration_ms":0.0,"replan_attempts":0})"
      "\n");
}

TEST_F(TrajectoryTest, ActionsThatNeverRanHaveNoStateBefore) {
  Harness h = harness(dir_);
  execute(h.runtime, proposal_of({tool_call("a", "broken"), state_write("b", "k", 1)}));
  const std::string line = read_file(dir_ / "trajectories-2024-05-01.jsonl");
  // b never began, so it has no state_before key, whereas the skipped s in the test above did run
  // its tool and has an empty one.
  EXPECT_NE(
      line.find(
          R"({"kind":"action_skipped","action_id":"b","tool":null,"data":{"error":"skipped due to abort"}})"),
      std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("outcome":"failed")"), std::string::npos);
}

TEST_F(TrajectoryTest, WriteFailureBecomesAnEvent) {
  std::filesystem::create_directories(dir_);
  // A regular file stands where the store expects a directory, so the line cannot be written.
  std::ofstream(dir_ / "file") << "x";
  Harness h = harness(dir_ / "file");
  execute(h.runtime, proposal_of({state_write("w", "k", 1)}));
  // w itself succeeds, so an action_failed event in this log can come only from the failed write
  // of the line.
  const auto& event = h.last(eventlog::EventKind::action_failed);
  EXPECT_EQ(event.proposal_id, "p1");
  EXPECT_TRUE(event.data.contains("trajectory_persist_error"));
}

TEST_F(TrajectoryTest, NothingWrittenWithoutAStore) {
  Harness h = harness(std::nullopt);
  execute(h.runtime, proposal_of({state_write("w", "k", 1)}));
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

struct LearningHarness {
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
  std::unique_ptr<Harness> h;
  LearningHarness() {
    EngineAttachments attachments;
    attachments.memory = memory;
    attachments.learning_enabled = true;
    h = std::make_unique<Harness>(std::move(attachments), Strings{"broken"});
    h->callback->on("broken", fail);
  }
  Strings learning_events() const {
    Strings out;
    for (const auto& e : h->log().events()) {
      if (e.kind == eventlog::EventKind::skill_distilled ||
          e.kind == eventlog::EventKind::evolution_triggered) {
        out.push_back(json::to_compact(json::Value(e.data)));
      }
    }
    return out;
  }
};

formats::DistilledSkill skill(std::string name) {
  formats::DistilledSkill s;
  s.name = std::move(name);
  return s;
}

TEST(LearningHooks, NoDistilledSkillNoEvents) {
  LearningHarness l;
  execute(l.h->runtime, proposal_of({state_write("w", "k", 1)}));
  EXPECT_TRUE(l.learning_events().empty());
  // The trace reaches the memory even though no skill comes back; one call of the engine makes one
  // distill input.
  ASSERT_EQ(l.memory->distill_inputs.size(), 1u);
  const auto& event = l.memory->distill_inputs[0].at(0);
  EXPECT_EQ(event.kind, "action_succeeded");
  EXPECT_EQ(json::to_compact(event.data), R"({"output":"written: k"})");
  EXPECT_FALSE(event.state_before || event.state_after);
}

TEST(LearningHooks, EvolutionNeedsFailures) {
  struct Case {
    ir::Action action;
    Strings events;
  };
  // A run that succeeds is only distilled. One with a failure is distilled as well and then adds
  // an evolution event for each domain, in the order of the domains, where new_skills is the
  // number of evolved skills, here 1.
  const Case cases[] = {
      {state_write("w", "k", 1), {R"({"skill_names":["s1","s2"],"skills_count":2})"}},
      {with_behavior(tool_call("t", "broken"), ir::FailureBehavior::retry, 0),
       {R"({"skill_names":["s1","s2"],"skills_count":2})", R"({"domain":"web","new_skills":1})",
        R"({"domain":"files","new_skills":1})"}},
  };
  for (const Case& c : cases) {
    LearningHarness l;
    l.memory->distilled = {skill("s1"), skill("s2")};
    l.memory->domains = {"web", "files"};
    l.memory->evolved = {skill("e1")};
    execute(l.h->runtime, proposal_of({c.action}));
    EXPECT_EQ(l.learning_events(), c.events) << c.action.id;
  }
}

TEST(LearningHooks, SkippedStepCarriesItsReasonAndNoReward) {
  // The reward stays unset instead of being 0, the value a rejected action gets in a trajectory
  // line, so a skip does not count as a bad step.
  const auto events =
      learning_trace_events({formats::skipped_action_result("a", "why")}, proposal_of({}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "action_skipped");
  EXPECT_EQ(json::to_compact(events[0].data), R"({"error":"why"})");
  EXPECT_FALSE(events[0].reward);
}

}  // namespace
}  // namespace kel::engine
