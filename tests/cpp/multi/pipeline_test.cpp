/*
 * Runs the pipeline pattern over scripted stages and compares its result with the tasks the runner
 * was given. A helper builds a fresh context, runs the stages and throws if the pattern reports an
 * error. The tests pin down two separate rules: later stages see the usable answers of earlier
 * ones, but the final answer comes from the last stage alone and is empty when that stage has
 * none.
 */
#include "multi/pipeline.h"

#include "scripted_runner.h"

namespace kel::multi::testing {
namespace {

// The default task has blanks at both ends, so comparing it with the result's task also shows that
// it isn't trimmed.
formats::PipelineResult pipeline(const std::shared_ptr<ScriptedRunner>& runner,
                                 std::vector<AgentSpec> stages,
                                 const std::string& task = " the task\n") {
  const AgentContext context = new_agent_context();
  SharedAgentRunner shared = runner;
  auto result = run(run_pipeline_pattern(std::move(stages), task, shared, context));
  if (!result) throw std::runtime_error(format_multi_agent_error(result.error()));
  return std::move(result).value();
}

TEST(Pipeline, TheFinalAnswerIsTheLastStagesUsableAnswerOnly) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::string final_answer;
  };
  // No row falls back to an earlier stage: "one" followed by a failure gives "", not "one". An
  // error with empty text still makes the answer beside it unusable.
  const std::vector<Case> cases = {
      {"all answer", {Reply{answer("s0", "one")}, Reply{answer("s1", "two")}}, "two"},
      {"a middle stage fails",
       {Reply{answer("s0", "one")}, Reply{failure("s1", "down")}, Reply{answer("s2", "three")}},
       "three"},
      {"the last stage fails", {Reply{answer("s0", "one")}, Reply{failure("s1", "down")}}, ""},
      {"the last stage has an error and an answer",
       {Reply{answer("s0", "one")}, Reply{errored("s1", "visible", "")}},
       ""},
      {"the last answer is empty", {Reply{answer("s0", "one")}, Reply{answer("s1", "")}}, ""},
      {"blanks are kept", {Reply{answer("s0", "  spaced \n")}}, "  spaced \n"},
  };
  for (const Case& c : cases) {
    auto replies = c.replies;
    auto runner = std::make_shared<ScriptedRunner>([&](const AgentSpec& spec, const std::string&) {
      // The digit in the stage's name picks the reply, so s1 gets replies[1].
      return replies[std::stoul(spec.name.substr(1))];
    });
    std::vector<AgentSpec> stages;
    for (std::size_t i = 0; i < replies.size(); ++i)
      stages.push_back(agent("s" + std::to_string(i)));
    // The stages are passed as a copy because their count is needed again below.
    auto result = pipeline(runner, stages);
    EXPECT_EQ(result.final_answer, c.final_answer) << c.what;
    EXPECT_EQ(result.task, " the task\n") << c.what;
    EXPECT_EQ(result.stages.size(), stages.size()) << c.what;
    EXPECT_EQ(runner->calls().size(), stages.size()) << c.what << ": every stage runs";
  }
}

TEST(Pipeline, StagesRunInOrderEachSeeingTheUsableAnswersBeforeIt) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& spec, const std::string&) {
    // The reply's name differs from the spec's, which shows that the findings quote the output's
    // name, "drafter". The wait would make an overlap with the next stage visible in
    // max_in_flight.
    if (spec.name == "draft") return Reply{answer("drafter", "a draft"), 20ms};
    if (spec.name == "edit") return Reply{errored("edit", "bad edit", "lost")};
    return Reply{answer(spec.name, "final")};
  });
  auto result = pipeline(runner, {agent("draft"), agent("edit"), agent("polish")}, "t");
  // The errored edit adds nothing, so the third task equals the second.
  EXPECT_EQ(runner->tasks(), (std::vector<std::string>{
                                 "t",
                                 "t\n\nPrior agents' findings:\n- drafter: a draft",
                                 "t\n\nPrior agents' findings:\n- drafter: a draft",
                             }));
  EXPECT_EQ(runner->max_in_flight(), 1);
  EXPECT_EQ(names_of(result.stages), (std::vector<std::string>{"drafter", "edit", "polish"}));
  EXPECT_EQ(result.stages[1].answer, "bad edit");
}

TEST(Pipeline, NoStagesGiveAnEmptyResultWithoutTheSwarmsSummary) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto result = pipeline(runner, {});
  EXPECT_TRUE(result.stages.empty());
  EXPECT_EQ(result.final_answer, "");
  EXPECT_TRUE(runner->calls().empty());
}

}  // namespace
}  // namespace kel::multi::testing
