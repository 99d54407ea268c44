/*
 * Runs the map-reduce pattern with scripted mappers and a scripted reducer, then checks the result
 * against the calls the runner recorded. Two helpers build the spec and run it: one returns the
 * outcome as it is, the other unwraps it and throws on an error. The tests cover the limit on
 * parallel mappers, the order of outputs, the text of the reducer's prompt, and the different
 * weight of failures: a mapper's becomes an output with an error, a reducer's ends the pattern.
 */
#include "multi/map_reduce.h"

#include "scripted_runner.h"

namespace kel::multi::testing {
namespace {

Result<formats::MapReduceResult, MultiAgentError> try_map_reduce(
    const std::shared_ptr<ScriptedRunner>& runner, const std::vector<std::string>& items,
    const AgentSpec& mapper = agent("m")) {
  const AgentContext context = new_agent_context();
  // The 5 is the number of mappers allowed in flight at once. The reducer lists a tool of its own
  // so that a test can tell its spec from its runtime.
  const MapReduceSpec spec{mapper, agent("reducer", "combine", {"r_tool"}), 5};
  SharedAgentRunner shared = runner;
  return run(run_map_reduce_pattern(spec, "task", items, shared, context));
}

formats::MapReduceResult map_reduce(const std::shared_ptr<ScriptedRunner>& runner,
                                    const std::vector<std::string>& items,
                                    const AgentSpec& mapper = agent("m")) {
  auto outcome = try_map_reduce(runner, items, mapper);
  // An unexpected error becomes an exception carrying its message, so the test fails there instead
  // of reading a missing value.
  if (!outcome) throw std::runtime_error(format_multi_agent_error(outcome.error()));
  return std::move(outcome).value();
}

TEST(MapReduce, TwelveItemsNeverRunMoreThanFiveAtOnceAndComeBackInItemOrder) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& spec, const std::string&) {
    // The reducer must be answered first: its name has no number after two characters, and
    // std::stoi would throw.
    if (spec.name == "reducer") return Reply{answer("reducer", "combined")};
    const int index = std::stoi(spec.name.substr(2));
    // Later items wait less: m_0 takes 24 ms, m_7 takes 10 ms and m_11 takes 2 ms. Mappers thus
    // tend to finish out of item order, and outputs gathered by completion would fail the
    // comparison below.
    return Reply{answer(spec.name, "r" + std::to_string(index)),
                 std::chrono::milliseconds(24 - 2 * index)};
  });
  std::vector<std::string> items;
  for (int i = 0; i < 12; ++i) items.push_back("item " + std::to_string(i));
  auto result = map_reduce(runner, items, agent("m", "map it", {"t1", "t2"}));
  EXPECT_LE(runner->max_in_flight(), 5);
  EXPECT_GT(runner->max_in_flight(), 1);
  std::vector<std::string> expected_names, expected_answers;
  for (int i = 0; i < 12; ++i) {
    expected_names.push_back("m_" + std::to_string(i));
    expected_answers.push_back("r" + std::to_string(i));
  }
  EXPECT_EQ(names_of(result.map_outputs), expected_names);
  EXPECT_EQ(answers_of(result.map_outputs), expected_answers);
  EXPECT_EQ(result.reduced_answer, "combined");
  // Mappers overlap, so the expected task is built from the call's own name, not from its
  // position: m_7 must have been given "item 7".
  for (const auto& call : runner->calls()) {
    if (call.spec.name == "reducer") {
      EXPECT_TRUE(call.tools.empty()) << "the reducer's runtime gets no tools";
      EXPECT_EQ(call.spec.tools, (std::vector<std::string>{"r_tool"}));
      continue;
    }
    EXPECT_EQ(call.tools, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(call.spec.system_prompt, "map it");
    EXPECT_EQ(call.task, "task\n\nProcess this item: item " + call.spec.name.substr(2));
  }
}

TEST(MapReduce, TheReducerPromptCountsEveryOutputAndQuotesTheUsableOnes) {
  // 299 one-byte letters and a euro sign of 3 bytes make 302 bytes. A cut at 300 would fall inside
  // the sign, so the prompt keeps 299 bytes while the stored output keeps the full answer.
  const std::string long_answer = std::string(299, 'q') + "\xE2\x82\xAC";
  // One reply of each kind: m_1 returns a runner error, m_2 has an error whose text is empty, m_3
  // has an empty answer and m_5 throws. That leaves m_0 and m_4 to be quoted, though the prompt
  // still counts 6.
  auto runner = std::make_shared<ScriptedRunner>([&](const AgentSpec& spec, const std::string&) {
    if (spec.name == "m_0") return Reply{answer("m_0", "a")};
    if (spec.name == "m_1") return Reply{failure("m_1", "down")};
    if (spec.name == "m_2") return Reply{errored("m_2", "hidden", "")};
    if (spec.name == "m_3") return Reply{answer("m_3", "")};
    if (spec.name == "m_4") return Reply{answer("m_4", long_answer)};
    if (spec.name == "m_5") return Reply{answer("m_5", "x"), 0ms, true};
    return Reply{errored("reducer", "kept anyway", "reducer error")};
  });
  auto result = map_reduce(runner, {"0", "1", "2", "3", "4", "5"});
  ASSERT_EQ(result.map_outputs.size(), 6u);
  EXPECT_EQ(result.map_outputs[1].name, "m_1");
  EXPECT_EQ(result.map_outputs[1].error, "agent 'm_1' failed: down");
  EXPECT_EQ(result.map_outputs[1].duration_ms, 0.0);
  EXPECT_EQ(result.map_outputs[4].answer, long_answer);
  // A thrown exception leaves no output to take a name from, so the entry is called "unknown" and
  // the agent appears in the error text alone.
  EXPECT_EQ(result.map_outputs[5].name, "unknown");
  EXPECT_EQ(result.map_outputs[5].error, "join error: scripted fault in m_5");
  EXPECT_EQ(runner->calls().back().task,
            "Original task: task\n\nResults from 6 sub-agents:\n- [m_0] a\n- [m_4] " +
                std::string(299, 'q') + "\n\nCombine these into a single coherent result.");
  // An output that carries an error still supplies the reduced answer; it is a runner error that
  // fails the pattern.
  EXPECT_EQ(result.reduced_answer, "kept anyway");
}

TEST(MapReduce, NoItemsStillRunTheReducer) {
  auto runner = std::make_shared<ScriptedRunner>(
      [](const AgentSpec& spec, const std::string&) { return Reply{answer(spec.name, "")}; });
  auto result = map_reduce(runner, {});
  EXPECT_TRUE(result.map_outputs.empty());
  EXPECT_EQ(result.reduced_answer, "");
  EXPECT_EQ(result.task, "task");
  // The empty list leaves its place in the prompt, hence three newlines in a row. The single task
  // also shows that no mapper ran.
  EXPECT_EQ(runner->tasks(), (std::vector<std::string>{
                                 "Original task: task\n\nResults from 0 sub-agents:\n\n\nCombine "
                                 "these into a single coherent result."}));
}

TEST(MapReduce, AFailedReducerIsThePatternsErrorOnceEveryMapperHasRun) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& spec, const std::string&) {
    if (spec.name == "reducer") return Reply{failure("reducer", "down")};
    return Reply{answer(spec.name, "fine"), 5ms};
  });
  auto outcome = try_map_reduce(runner, {"0", "1", "2"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(format_multi_agent_error(outcome.error()), "agent 'reducer' failed: down");
  std::vector<std::string> names;
  for (const auto& call : runner->calls()) names.push_back(call.spec.name);
  // Three mappers and one reducer.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names.back(), "reducer") << "the reducer runs after the mappers have all ended";
}

}  // namespace
}  // namespace kel::multi::testing
