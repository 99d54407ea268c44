/*
 * Runs swarm_run against a scripted runner and checks, for the parallel, sequential and debate
 * modes, what each agent is asked, which outputs come back, how the final summary is chosen and
 * what lands in the shared state. A test scripts its replies by agent name, passes the spec
 * through the fixture's swarm(), then reads the result beside the calls the runner recorded. Task
 * and prompt texts are compared whole, so separators and cut points are part of what is pinned.
 * The runs of one test share the fixture's context unless the test builds its own.
 */
#include "multi/swarm.h"

#include <map>

#include "scripted_runner.h"

namespace kel::multi::testing {
namespace {

using formats::SwarmMode;

SwarmSpec spec_of(std::vector<AgentSpec> agents, SwarmMode mode = SwarmMode::parallel) {
  return SwarmSpec{std::move(agents), std::nullopt, mode};
}

// Googletest builds a new fixture object for each test, so state entries do not leak from one test
// to the next. Inside one test, repeated swarm() calls do add to the same context.
struct SwarmFixture : ::testing::Test {
  AgentContext context = new_agent_context();

  // Drives the swarm to its end before returning. An error result is thrown with its formatted
  // text, so the test fails with the cause instead of reading a value that is absent.
  formats::SwarmResult swarm(std::shared_ptr<ScriptedRunner> runner, SwarmSpec spec,
                             const std::string& task = "the task") {
    // The caller keeps its own pointer to the runner, so the recorded calls can still be read once
    // the swarm is over.
    SharedAgentRunner shared = runner;
    SwarmRun result = run(swarm_run(spec, task, shared, context));
    if (!result) throw std::runtime_error(format_multi_agent_error(result.error()));
    return std::move(result).value();
  }
};

TEST_F(SwarmFixture, NoAgentsInAnyModeCallsNothingAndSaysSo) {
  // A synthesizer is set in all three modes, so the empty call list also proves that it is not
  // asked when there is nothing to synthesize.
  for (SwarmMode mode : {SwarmMode::parallel, SwarmMode::sequential, SwarmMode::debate}) {
    auto runner = std::make_shared<ScriptedRunner>();
    auto result = swarm(runner, with_synthesizer(SwarmSpec{{}, std::nullopt, mode}, agent("syn")));
    EXPECT_TRUE(result.outputs.empty());
    EXPECT_EQ(result.final_summary, "[no agent produced an answer]");
    EXPECT_TRUE(runner->calls().empty());
  }
  // Checked once after the loop: the three runs share this context, so a write by any of them
  // would show here.
  EXPECT_TRUE(context.state->keys().empty());
}

TEST_F(SwarmFixture, ParallelOutputsComeInAgentOrderWhenLaterAgentsFinishFirst) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& spec, const std::string&) {
    // The delays run against the agent order. Started together, c ends after 10 ms, b after 30 and
    // a after 60, so outputs in the order a, b, c can only follow the spec and not the finish.
    const auto delay = spec.name == "a" ? 60ms : spec.name == "b" ? 30ms : 10ms;
    return Reply{answer(spec.name, "from " + spec.name), delay};
  });
  auto result = swarm(runner, spec_of({agent("a"), agent("b"), agent("c")}));
  EXPECT_EQ(names_of(result.outputs), (std::vector<std::string>{"a", "b", "c"}));
  // Without a synthesizer, several usable answers become one section each, a "## name" line above
  // the answer, with a blank line between sections.
  EXPECT_EQ(result.final_summary, "## a\nfrom a\n\n## b\nfrom b\n\n## c\nfrom c");
  // The count reaches 3 only if all three calls overlap, which the 10 ms of the shortest reply
  // leaves time for.
  EXPECT_EQ(runner->max_in_flight(), 3) << "every agent runs at once";
  for (const auto& call : runner->calls()) {
    EXPECT_EQ(call.task, "the task");
    EXPECT_NE(call.thread, std::this_thread::get_id()) << "agents run on worker threads";
  }
}

// Neither kind of fault ends the swarm or costs the other agents their answers. A returned failure
// is formatted as that agent's error, an exception is reported as a join error, and both keep the
// agent's place in the list.
TEST_F(SwarmFixture, FailedRunsBecomeOutputsAndThrowingRunsAJoinError) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& spec, const std::string&) {
    if (spec.name == "bad") return Reply{failure("bad", "Python agent error: boom")};
    // The third field makes the runner throw instead of replying, so the text "never" must not
    // turn up in the result.
    if (spec.name == "thrower") return Reply{answer("thrower", "never"), 0ms, true};
    return Reply{answer(spec.name, "fine")};
  });
  auto result = swarm(runner, spec_of({agent("bad"), agent("thrower"), agent("good")}));
  ASSERT_EQ(result.outputs.size(), 3u);
  const AgentOutput& bad = result.outputs[0];
  EXPECT_EQ(bad.name, "bad");
  EXPECT_EQ(bad.answer, "");
  EXPECT_EQ(bad.error, "agent 'bad' failed: Python agent error: boom");
  // A parallel failure carries no time, unlike a sequential one, which reports how long the call
  // took.
  EXPECT_EQ(bad.duration_ms, 0.0);
  // Both counts are unsigned, so one zero sum covers the two of them.
  EXPECT_EQ(bad.turns + bad.tool_calls, 0u);
  EXPECT_FALSE(bad.outcome || bad.tokens);
  EXPECT_EQ(result.outputs[1].name, "thrower");
  EXPECT_EQ(result.outputs[1].error, "join error: scripted fault in thrower");
  EXPECT_EQ(result.outputs[1].duration_ms, 0.0);
  EXPECT_EQ(result.final_summary, "fine") << "the one usable answer";
  EXPECT_EQ(state_text(context, "agent.bad.answer"), "<none>");
  EXPECT_EQ(state_text(context, "agent.good.answer"), "fine");
}

TEST_F(SwarmFixture, SequentialAgentsSeeUsableFindingsAndABareHeaderAfterAFailure) {
  const std::string e_acute = "\xC3\xA9";
  // The two-byte é takes bytes 300 and 301. The quoted finding must end at byte 299, in front of
  // it, which shows that the cut does not split a character.
  const std::string long_answer = std::string(299, 'x') + e_acute + "tail";
  auto runner = std::make_shared<ScriptedRunner>([&](const AgentSpec& spec, const std::string&) {
    if (spec.name == "first") return Reply{failure("first", "down")};
    // The error here is set but empty. That is enough to make the output unusable, so the third
    // agent is not shown "ignored".
    if (spec.name == "second") return Reply{errored("second", "ignored", "")};
    if (spec.name == "third") return Reply{answer("third", long_answer)};
    // The reply's name differs from the name in the spec, which tells apart the places that use
    // one or the other.
    if (spec.name == "fourth") return Reply{answer("renamed", "short")};
    return Reply{answer(spec.name, "last")};
  });
  auto result = swarm(runner, SwarmSpec{{agent("first"), agent("second"), agent("third"),
                                         agent("fourth"), agent("fifth")},
                                        std::nullopt,
                                        SwarmMode::sequential});
  const std::string header = "the task\n\nPrior agents' findings:\n";
  const std::string third_line = "- third: " + std::string(299, 'x');
  // The first agent gets the bare task because nothing ran before it. The second and third get the
  // header with no lines under it, since the outputs so far failed or errored. After that each
  // usable answer adds one line, joined by newlines with none at the end.
  EXPECT_EQ(runner->tasks(), (std::vector<std::string>{
                                 "the task",
                                 header,
                                 header,
                                 header + third_line,
                                 header + third_line + "\n- renamed: short",
                             }));
  // Sequential agents run on the calling thread, where parallel ones get worker threads.
  for (const auto& call : runner->calls()) EXPECT_EQ(call.thread, std::this_thread::get_id());
  EXPECT_EQ(result.outputs[2].answer, long_answer) << "outputs keep the whole answer";
  // The cut applies to the quoted finding alone; the state entry holds the full text, as the
  // output does.
  EXPECT_EQ(state_text(context, "agent.third.answer"), long_answer);
  EXPECT_EQ(state_text(context, "agent.second.answer"), "ignored") << "errored outputs recorded";
  EXPECT_EQ(state_text(context, "agent.renamed.answer"), "short") << "under the output's name";
  EXPECT_EQ(state_text(context, "agent.fourth.answer"), "<none>");
}

TEST_F(SwarmFixture, SequentialFailuresCarryTheTimeTheCallTook) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& spec, const std::string&) {
    return Reply{failure(spec.name, "slow failure"), 20ms};
  });
  auto result = swarm(runner, SwarmSpec{{agent("a")}, std::nullopt, SwarmMode::sequential});
  // The scripted delay of 20 ms is the lower bound. The upper one is wide enough for a slow
  // machine, yet a count in nanoseconds, about 20,000,000, would still fail it.
  EXPECT_GE(result.outputs[0].duration_ms, 20.0);
  EXPECT_LT(result.outputs[0].duration_ms, 60'000.0);
}

// Both agents reply under the name "same" and so write to one key. In parallel mode a finishes
// some 30 ms after b, yet b's answer must stay, so entries are written in agent order and not as
// runs end.
TEST_F(SwarmFixture, StateEntriesOfOneNameKeepTheLaterAgentsAnswer) {
  for (SwarmMode mode : {SwarmMode::parallel, SwarmMode::sequential}) {
    // A new context for each mode keeps the changes of the first run out of the count for the
    // second.
    AgentContext fresh = new_agent_context();
    // Taken before the run, so that changes_since() returns just what this run wrote.
    const auto mark = fresh.state->hold_mark();
    auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& spec, const std::string&) {
      return Reply{answer("same", spec.name), spec.name == "a" ? 30ms : 0ms};
    });
    SharedAgentRunner shared = runner;
    auto result =
        run(swarm_run(SwarmSpec{{agent("a"), agent("b")}, std::nullopt, mode}, "t", shared, fresh));
    EXPECT_EQ(state_text(fresh, "agent.same.answer"), "b");
    auto changes = fresh.state->changes_since(mark.position());
    // The overwritten value is still logged: two writes to one key give two changes, each with a
    // source built from the output's name.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].source, "swarm.same");
  }
}

// Agents are kept apart by runtime and tools but not by state: the runtimes of a and b differ,
// while each call's runtime points at the context's own state.
TEST_F(SwarmFixture, EveryAgentRunsOnItsOwnRuntimeWithItsToolsOverTheSharedState) {
  auto runner = std::make_shared<ScriptedRunner>();
  const AgentSpec with_tools = agent("a", "p", {"search", "calc"});
  swarm(runner, with_synthesizer(spec_of({with_tools, agent("b")}), agent("syn", "p", {"x"})));
  ASSERT_EQ(runner->calls().size(), 3u);
  const auto a = runner->call_of("a");
  const auto b = runner->call_of("b");
  // The tools were given as search, calc and arrive sorted by name.
  EXPECT_EQ(a.tools, (std::vector<std::string>{"calc", "search"}));
  EXPECT_TRUE(b.tools.empty());
  EXPECT_TRUE(runner->call_of("syn").tools.empty()) << "the synthesizer gets no tools";
  EXPECT_NE(a.runtime, b.runtime);
  for (const auto& call : runner->calls()) EXPECT_EQ(call.runtime->state, context.state);
}

// A runner that declares it reads no runtime is handed the one common runtime for all its calls,
// so the tools named in the specs have no effect, for the synthesizer as well.
TEST_F(SwarmFixture, ARunnerThatReadsNoRuntimeGetsTheCommonRuntimeWithoutToolsInEveryMode) {
  for (SwarmMode mode : {SwarmMode::parallel, SwarmMode::sequential, SwarmMode::debate}) {
    auto runner = std::make_shared<ScriptedRunner>();
    runner->reads_runtime = false;
    swarm(runner, with_synthesizer(spec_of({agent("a", "p", {"search"}), agent("b")}, mode),
                                   agent("syn", "p", {"x"})));
    // Two agents and the synthesizer make 3 calls. A debate asks both agents a second time for
    // critiques, which makes 2 + 2 + 1 = 5.
    ASSERT_EQ(runner->calls().size(), mode == SwarmMode::debate ? 5u : 3u);
    for (const auto& call : runner->calls()) {
      EXPECT_EQ(call.runtime, context.common_runtime) << call.spec.name;
      EXPECT_TRUE(call.tools.empty()) << call.spec.name;
    }
  }
  EXPECT_EQ(context.common_runtime->state, context.state);
  EXPECT_EQ(context.common_runtime->event_log, context.events);
}

TEST_F(SwarmFixture, OneUsableAnswerIsTheSummaryAndTheSynthesizerIsNotCalled) {
  // Debate is left out because even a single agent gives two outputs there, its answer and its
  // critique, so there is no lone usable answer.
  for (SwarmMode mode : {SwarmMode::parallel, SwarmMode::sequential}) {
    auto runner = std::make_shared<ScriptedRunner>();
    auto result = swarm(
        runner, with_synthesizer(SwarmSpec{{agent("solo")}, std::nullopt, mode}, agent("syn")));
    EXPECT_EQ(result.final_summary, "answer of solo");
    EXPECT_EQ(runner->names(), (std::vector<std::string>{"solo"}));
  }
}

TEST_F(SwarmFixture, TheSynthesizerQuotesUsableAnswersCutAt500BytesAndItsAnswerIsTheSummary) {
  const std::string euro = "\xE2\x82\xAC";
  // 498 bytes plus the three of the euro sign make 501, one over the limit. The sign is dropped
  // whole, which leaves 498 bytes in the quote.
  const std::string long_answer = std::string(498, 'y') + euro;
  auto runner = std::make_shared<ScriptedRunner>([&](const AgentSpec& spec, const std::string&) {
    if (spec.name == "a") return Reply{answer("a", long_answer)};
    // An errored output is not quoted, although it carries an answer text.
    if (spec.name == "b") return Reply{errored("b", "hidden", "oops")};
    if (spec.name == "c") return Reply{answer("c", "see")};
    return Reply{errored("syn", "", "synth error")};  // used as returned, even empty
  });
  auto result =
      swarm(runner, with_synthesizer(spec_of({agent("a"), agent("b"), agent("c")}), agent("syn")));
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 4u);
  // The synthesizer runs after all agents, so its call is the last. The calls before it may be
  // recorded in any order, as the agents run in parallel.
  EXPECT_EQ(calls[3].task,
            "Original task: the task\n\nAgent outputs:\n- a: " + std::string(498, 'y') +
                "\n- c: see\n\nSynthesize these into a single coherent answer.");
  EXPECT_EQ(result.final_summary, "");
  EXPECT_EQ(result.outputs.size(), 3u) << "the synthesizer's output is not an output";
  // Agents' answers are recorded in the state; the synthesizer's is not.
  EXPECT_EQ(state_text(context, "agent.syn.answer"), "<none>");
}

// A synthesizer that fails is not an error of the swarm. The summary takes the same form as
// without one, and answers of several lines stand in it whole.
TEST_F(SwarmFixture, AFailedSynthesizerFallsBackToTheSections) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& spec, const std::string&) {
    if (spec.name == "syn") return Reply{failure("syn", "down")};
    return Reply{answer(spec.name, spec.name + " says\nmore")};
  });
  auto result = swarm(runner, with_synthesizer(spec_of({agent("a"), agent("b")}), agent("syn")));
  EXPECT_EQ(result.final_summary, "## a\na says\nmore\n\n## b\nb says\nmore");
}

TEST_F(SwarmFixture, DebateRunsAnswersThenCritiquesThatQuoteTheOtherAnswers) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& spec, const std::string&) {
    // Two first-round outputs now bear the name "a", so the test can tell whether an agent's own
    // answer is recognised by output name or by position.
    if (spec.name == "b") return Reply{answer("a", "b posing as a")};  // renamed output
    if (spec.name == "c") return Reply{failure("c", "down")};
    return Reply{answer(spec.name, "view of " + spec.name)};
  });
  auto result =
      swarm(runner, SwarmSpec{{agent("a", "sys a"), agent("b", "sys b"), agent("c", "sys c")},
                              std::nullopt,
                              SwarmMode::debate});
  // The first round comes in agent order under the names of the outputs, then the critiques in the
  // same order. An agent that failed in the first round is still asked for a critique.
  EXPECT_EQ(names_of(result.outputs),
            (std::vector<std::string>{"a", "a", "c", "a_critique", "b_critique", "c_critique"}));
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 6u);
  // Keyed by agent name, so the checks below do not depend on the order in which calls were
  // recorded.
  std::map<std::string, std::string> prompts;
  for (const auto& call : calls) {
    EXPECT_EQ(call.task, "the task") << "the critique instructions travel in the system prompt";
    prompts[call.spec.name] = call.spec.system_prompt;
  }
  const std::string tail = "\n\nCritique these answers and provide your improved response.";
  // Lines are left out by output name. Both usable outputs are called "a", the agent's own name,
  // and c failed, so nothing is left to quote.
  EXPECT_EQ(prompts["a_critique"],
            "sys a\n\nOriginal task: the task\n\nOther agents' answers:\n" + tail);
  EXPECT_EQ(
      prompts["b_critique"],
      "sys b\n\nOriginal task: the task\n\nOther agents' answers:\n- a: view of a\n- a: b posing "
      "as a" +
          tail)
      << "b's own answer, under another name, stands among the lines";
  // c's failed answer gives no line, neither here nor in the other prompts, but c sees all the
  // usable ones.
  EXPECT_EQ(
      prompts["c_critique"],
      "sys c\n\nOriginal task: the task\n\nOther agents' answers:\n- a: view of a\n- a: b posing "
      "as a" +
          tail);
}

TEST_F(SwarmFixture, ADebateOfOneGivesItsAnswerAndItsCritique) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto result = swarm(runner, SwarmSpec{{agent("solo", "sys")}, std::nullopt, SwarmMode::debate});
  EXPECT_EQ(names_of(result.outputs), (std::vector<std::string>{"solo", "solo_critique"}));
  // With no other answers the list is empty: the newline after the header meets the two that open
  // the closing instruction, three in a row.
  EXPECT_EQ(runner->calls()[1].spec.system_prompt,
            "sys\n\nOriginal task: the task\n\nOther agents' answers:\n\n\nCritique these answers "
            "and provide your improved response.");
  // Answer and critique are two usable outputs, so the summary is built from sections and is not
  // the bare answer.
  EXPECT_EQ(result.final_summary,
            "## solo\nanswer of solo\n\n## solo_critique\nanswer of solo_critique");
}

}  // namespace
}  // namespace kel::multi::testing
