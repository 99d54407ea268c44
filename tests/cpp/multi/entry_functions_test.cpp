/*
 * Drives the JSON entry functions of the multi-agent patterns from argument text to result text.
 * The rejection table passes several bad arguments at once, so the prefix of the error shows which
 * one was checked first, and the shared runner must end without a recorded call. The other tests
 * let scripted agents run and compare the exact JSON written, the prefix put before a pattern's
 * own error, and the separateness of the runtimes of two calls.
 */
#include "multi/entry_functions.h"

#include "scripted_runner.h"

namespace kel::multi::testing {
namespace {

// One agent inside a list, while kAgent is a bare object. Passing one where the other belongs
// gives valid JSON of the wrong shape, which must fail like broken text.
const std::string kAgents =
    R"([{"name":"a","system_prompt":"p","tools":[],"max_turns":1,"metadata":{}}])";
const std::string kAgent =
    R"({"name":"solo","system_prompt":"p","tools":[],"max_turns":1,"metadata":{}})";

std::string text_of(const EntryResult& result) {
  return result ? result.value() : "error: " + result.error();
}

// The text starts with `prefix` (the reader's message follows it).
void expect_failure(const EntryResult& result, const std::string& prefix, const char* what) {
  // A fatal assertion returns from this helper alone, so the remaining rows of a case table still
  // run. It also keeps error() from being read on a success.
  ASSERT_FALSE(result) << what << ": " << result.value();
  EXPECT_EQ(result.error().substr(0, prefix.size()), prefix) << what << ": " << result.error();
  EXPECT_GT(result.error().size(), prefix.size()) << what << ": the reader's message follows";
}

TEST(EntryFunctions, JsonArgumentsAreCheckedInOrderBeforeAnyAgentRuns) {
  auto runner = std::make_shared<ScriptedRunner>();
  const std::string bad = "{";
  struct Case {
    const char* what;
    std::function<async::Task<EntryResult>()> call;
    std::string prefix;
  };
  // Where two arguments are bad, the row fixes their order: "Parallel" with "{" for agents must
  // report the agents, and with good agents it must report the mode, though the synthesizer is
  // broken too. For the synthesizer, {} means none was given, while "" is a given text that fails
  // to parse.
  const std::vector<Case> cases = {
      {"swarm: agents first", [&] { return run_swarm_json("Parallel", bad, "t", runner, bad); },
       "invalid agents JSON: "},
      {"swarm: an object for the list",
       [&] { return run_swarm_json("parallel", kAgent, "t", runner, {}); },
       "invalid agents JSON: "},
      {"swarm: mode before synthesizer",
       [&] { return run_swarm_json("Parallel", kAgents, "t", runner, bad); },
       "invalid mode 'Parallel': "},
      {"swarm: mode with a blank",
       [&] { return run_swarm_json("parallel ", kAgents, "t", runner, {}); },
       "invalid mode 'parallel ': "},
      {"swarm: mode with a quote",
       [&] { return run_swarm_json("par\"allel", kAgents, "t", runner, {}); },
       "invalid mode 'par\"allel': "},
      {"swarm: an empty synthesizer",
       [&] { return run_swarm_json("parallel", kAgents, "t", runner, ""); },
       "invalid synthesizer JSON: "},
      {"swarm: two values",
       [&] { return run_swarm_json("parallel", kAgents + " []", "t", runner, {}); },
       "invalid agents JSON: "},
      {"pipeline", [&] { return run_pipeline_json(bad, "t", runner); }, "invalid stages JSON: "},
      {"supervisor: workers first", [&] { return run_supervisor_json(bad, bad, "t", 1, runner); },
       "invalid workers JSON: "},
      {"supervisor: then the supervisor",
       [&] { return run_supervisor_json(kAgents, "[]", "t", 1, runner); },
       "invalid supervisor JSON: "},
      {"map-reduce: mapper first",
       [&] { return run_map_reduce_json(bad, kAgent, "t", "[1]", runner); },
       "invalid mapper JSON: "},
      {"map-reduce: then the reducer",
       [&] { return run_map_reduce_json(kAgent, bad, "t", "[1]", runner); },
       "invalid reducer JSON: "},
      {"map-reduce: a number among the items",
       [&] { return run_map_reduce_json(kAgent, kAgent, "t", R"(["a",1])", runner); },
       "invalid items JSON: "},
      {"map-reduce: an object for the items",
       [&] { return run_map_reduce_json(kAgent, kAgent, "t", R"({"a":"b"})", runner); },
       "invalid items JSON: "},
      {"vote: agents first", [&] { return run_vote_json(bad, "t", runner, bad); },
       "invalid agents JSON: "},
      {"vote: then the synthesizer", [&] { return run_vote_json(kAgents, "t", runner, bad); },
       "invalid synthesizer JSON: "},
  };
  for (const Case& c : cases) expect_failure(run(c.call()), c.prefix, c.what);
  // One runner serves all the rows, so a single call made before a rejection would show here.
  EXPECT_TRUE(runner->calls().empty());
}

TEST(EntryFunctions, AcceptedFormsRunThePatternAndWriteCompactJson) {
  auto runner = std::make_shared<ScriptedRunner>();
  EXPECT_EQ(text_of(run(run_swarm_json("\\u0070arallel", kAgents + "\n", "t", runner, {}))),
            R"({"task":"t","outputs":[{"name":"a","answer":"answer of a","turns":1,)"
            R"("tool_calls":0,"duration_ms":1.5,"error":null}],"final_summary":"answer of a"})");
  EXPECT_EQ(text_of(run(run_pipeline_json("[]", "t", runner))),
            R"({"task":"t","stages":[],"final_answer":""})");
  EXPECT_EQ(text_of(run(run_supervisor_json("[]", kAgent, "t", 0, runner))),
            R"({"task":"t","rounds":[],"supervisor_feedback":[],)"
            R"("final_answer":"[max supervision rounds reached] ","approved":false})");
  // With no votes the ratio is written as 0.0 and the given synthesizer isn't run.
  EXPECT_EQ(text_of(run(run_vote_json("[]", "t", runner, kAgent))),
            R"({"task":"t","votes":[],"winner":"","agreement_ratio":0.0})");
  EXPECT_EQ(text_of(run(run_map_reduce_json(kAgent, kAgent, "t", "[]", runner))),
            R"({"task":"t","map_outputs":[],"reduced_answer":"answer of solo"})");
  // The agent "solo" was handed to three patterns but ran once, as the reducer. Zero rounds never
  // reach the supervisor, and an empty vote never reaches its synthesizer.
  EXPECT_EQ(runner->names(), (std::vector<std::string>{"a", "solo"}));
}

TEST(EntryFunctions, TheSupervisorsAndTheReducersFailuresAreReportedWithThePatternsPrefix) {
  auto runner = std::make_shared<ScriptedRunner>([](const AgentSpec& spec, const std::string&) {
    return Reply{failure(spec.name, "Python agent error: RuntimeError: no")};
  });
  EXPECT_EQ(text_of(run(run_supervisor_json("[]", kAgent, "t", 2, runner))),
            "error: supervisor error: agent 'solo' failed: Python agent error: RuntimeError: no");
  // The mapper fails as well, but it runs under an indexed name such as solo_0. The plain 'solo'
  // in the message therefore belongs to the reducer, whose failure ends the pattern.
  EXPECT_EQ(text_of(run(run_map_reduce_json(kAgent, kAgent, "t", R"(["x"])", runner))),
            "error: map_reduce error: agent 'solo' failed: Python agent error: RuntimeError: no");
  EXPECT_TRUE(run(run_swarm_json("debate", kAgents, "t", runner, {}))) << "agent failures are data";
}

TEST(EntryFunctions, TwoCallsShareNoState) {
  auto runner = std::make_shared<ScriptedRunner>();
  for (int call = 0; call < 2; ++call)
    ASSERT_TRUE(run(run_swarm_json("sequential", kAgents, "t", runner, {})));
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 2u);
  // These keys were noted when each call began. State carried over from the first run would show
  // agent.a.answer in the second.
  for (const auto& call : calls) EXPECT_TRUE(call.state_keys.empty());
  // The recorded call keeps its runtime, so the state can be read after the run, when the answer
  // has been stored.
  EXPECT_EQ(calls[0].runtime->state->keys(), (std::vector<std::string>{"agent.a.answer"}));
  EXPECT_NE(calls[0].runtime->state, calls[1].runtime->state);
  EXPECT_NE(calls[0].runtime->event_log, calls[1].runtime->event_log);
}

}  // namespace
}  // namespace kel::multi::testing
