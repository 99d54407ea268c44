/*
 * Runs the supervisor pattern, in which workers answer, a reviewer comments and the next round
 * starts from that comment, with scripted replies for the reviewer. A helper hands out one reply
 * for each review and returns both the outcome and the runner, so tests can compare the result
 * with the prompts sent. Approval and the round limit are the two normal ends; an error returned
 * by the reviewer's runner is the third and leaves no result. The extraction of the summary from
 * an approving reply is also tested alone.
 */
#include "multi/supervisor.h"

#include "scripted_runner.h"

namespace kel::multi::testing {
namespace {

// The runner is returned beside the outcome because the tests read its recorded calls afterwards.
struct Supervised {
  std::shared_ptr<ScriptedRunner> runner;
  Result<formats::SupervisorResult, MultiAgentError> outcome;
};

// Workers w1 and w2 answer; the supervisor replies with the next of `replies`.
Supervised supervise(std::vector<Reply> replies, std::uint32_t max_rounds,
                     std::vector<AgentSpec> workers = {agent("w1"), agent("w2")}) {
  // The script captures by value and its call operator is const, so a plain counter couldn't be
  // advanced. The shared one can, and copies of the script go on from the same position.
  auto next = std::make_shared<std::size_t>(0);
  auto runner = std::make_shared<ScriptedRunner>([=](const AgentSpec& spec, const std::string&) {
    // A review beyond the scripted replies makes at() throw instead of reading past the end.
    if (spec.name == "boss") return replies.at((*next)++);
    return Reply{answer(spec.name, "work of " + spec.name)};
  });
  const AgentContext context = new_agent_context();
  const SupervisorSpec spec{std::move(workers), agent("boss"), max_rounds};
  SharedAgentRunner shared = runner;
  return {runner, run(run_supervisor_pattern("task", spec, shared, context))};
}

Reply says(std::string text) {
  return Reply{answer("boss", std::move(text))};
}

TEST(ExtractApprovedSummary, TakesTheTextAfterALeadingApprovedAndASeparator) {
  // The word must open the reply, in either case, and a colon, full stop or white space must
  // follow it. "APPROVED." thus has an empty summary, while "APPROVED" and "APPROVED!" lack a
  // separator and come back whole. Leading blanks also leave the reply untouched, trailing ones
  // included if there were any.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"APPROVED: The answer is 4.  ", "The answer is 4."},
      {"approved. fine\n", "fine"},
      {"Approved\n\tSummary here", "Summary here"},
      {"APPROVED  spaced", "spaced"},
      {"APPROVED.", ""},
      {"APPROVED", "APPROVED"},
      {"APPROVED!", "APPROVED!"},
      {"  APPROVED: x", "  APPROVED: x"},
      {"Looks good, APPROVED", "Looks good, APPROVED"},
      {"DISAPPROVED: redo it", "DISAPPROVED: redo it"},
      {"APPROVED:\xC2\xA0summary\xE2\x80\x83", "summary"},  // Unicode white space trimmed
  };
  for (const auto& [reply, summary] : cases)
    EXPECT_EQ(extract_approved_summary(reply), summary) << reply;
}

TEST(Supervisor, ApprovalInTheFirstRoundEndsTheRun) {
  auto [runner, outcome] = supervise({says("Approved: all good ")}, 5);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->approved);
  EXPECT_EQ(outcome->final_answer, "all good");
  EXPECT_EQ(outcome->rounds.size(), 1u);
  // The feedback keeps the reply as it was given, with its trailing blank; trimming applies to the
  // final answer.
  EXPECT_EQ(outcome->supervisor_feedback, (std::vector<std::string>{"Approved: all good "}));
  auto calls = runner->calls();
  // Two workers and one review make three calls although five rounds were allowed, and the review
  // is the last.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].task,
            "Original task: task\n\nRound 1 results:\n- w1: work of w1\n- w2: work of w2\n\nReview "
            "these results. If they are satisfactory, respond with APPROVED followed by a final "
            "summary. Otherwise, provide specific feedback for improvement.");
}

TEST(Supervisor, ApprovedAnywhereApprovesEvenInsideAnotherWord) {
  auto [runner, outcome] = supervise({says("I disapproved of it")}, 3);
  ASSERT_TRUE(outcome);
  // Two rules meet here. Approval looks for the word anywhere in the reply, but the summary is cut
  // out only after a leading one, so the whole reply becomes the final answer.
  EXPECT_TRUE(outcome->approved);
  EXPECT_EQ(outcome->final_answer, "I disapproved of it");
}

TEST(Supervisor, RoundTasksCarryOnlyTheLatestFeedbackAndTheLimitEndsUnapproved) {
  auto [runner, outcome] = supervise({says("more detail"), says("shorter"), says("nope")}, 3);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->approved);
  // When the limit is reached, the last feedback is the final answer, behind a fixed marker.
  EXPECT_EQ(outcome->final_answer, "[max supervision rounds reached] nope");
  EXPECT_EQ(outcome->rounds.size(), 3u);
  EXPECT_EQ(outcome->supervisor_feedback,
            (std::vector<std::string>{"more detail", "shorter", "nope"}));
  std::vector<std::string> worker_tasks, review_starts;
  for (const auto& call : runner->calls()) {
    if (call.spec.name == "w1") worker_tasks.push_back(call.task);
    // 30 bytes end just after the round number: 15 for "Original task: ", 4 for the task, 2
    // newlines and 9 for "Round 1 r".
    if (call.spec.name == "boss") review_starts.push_back(call.task.substr(0, 30));
  }
  // Feedback replaces what came before instead of piling up: the third task holds "shorter" but no
  // longer "more detail".
  EXPECT_EQ(worker_tasks, (std::vector<std::string>{
                              "task",
                              "task\n\nSupervisor feedback from round 1:\nmore detail",
                              "task\n\nSupervisor feedback from round 2:\nshorter",
                          }));
  EXPECT_EQ(review_starts, (std::vector<std::string>{"Original task: task\n\nRound 1 r",
                                                     "Original task: task\n\nRound 2 r",
                                                     "Original task: task\n\nRound 3 r"}));
}

TEST(Supervisor, ZeroRoundsRunNoAgent) {
  auto [runner, outcome] = supervise({}, 0);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_TRUE(outcome->rounds.empty());
  EXPECT_TRUE(outcome->supervisor_feedback.empty());
  // With no review there is no feedback to append, so the marker ends in its blank.
  EXPECT_EQ(outcome->final_answer, "[max supervision rounds reached] ");
  EXPECT_FALSE(outcome->approved);
}

TEST(Supervisor, WorkerLinesSkipUnusableOutputsAndCutAt300Bytes) {
  // The two-byte letter fills bytes 300 and 301, so a cut at 300 would split it. The line shown to
  // the reviewer stops at 299.
  const std::string long_answer = std::string(299, 'z') + "\xC3\xA9" + "more";
  auto next = std::make_shared<int>(0);
  auto runner = std::make_shared<ScriptedRunner>([&](const AgentSpec& spec, const std::string&) {
    if (spec.name == "boss") return Reply{errored("boss", "", "ignored")};
    if (spec.name == "long") return Reply{answer("long", long_answer)};
    if (spec.name == "empty") return Reply{answer("empty", "")};
    return Reply{failure(spec.name, "down")};
  });
  const AgentContext context = new_agent_context();
  const SupervisorSpec spec{{agent("long"), agent("empty"), agent("down")}, agent("boss"), 1};
  SharedAgentRunner shared = runner;
  auto outcome = run(run_supervisor_pattern("t", spec, shared, context));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->rounds[0].size(), 3u) << "unusable outputs stay in the round";
  EXPECT_EQ(outcome->rounds[0][0].answer, long_answer);
  EXPECT_EQ(outcome->supervisor_feedback, (std::vector<std::string>{""}))
      << "an errored reply is still the reply";
  const std::string review = runner->calls().back().task;
  // "Review" follows the long worker's line after one blank line, so neither the empty nor the
  // failed worker left a line of its own.
  EXPECT_NE(review.find("results:\n- long: " + std::string(299, 'z') + "\n\nReview"),
            std::string::npos);
}

TEST(Supervisor, TheSupervisorsRunnerErrorEndsThePatternUnchanged) {
  // Two rounds are allowed, but the first review fails and ends the run. The error has no
  // "supervisor error: " in front at this level; the JSON entry function adds that.
  auto [runner, outcome] = supervise({Reply{failure("boss", "Python agent error: x")}}, 2);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(format_multi_agent_error(outcome.error()),
            "agent 'boss' failed: Python agent error: x");
}

}  // namespace
}  // namespace kel::multi::testing
