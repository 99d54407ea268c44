/*
 * Checks which trace spans a pattern opens by running it through its JSON entry function under a
 * capture. Each case lists the expected name and target pairs in opening order, and the comparison
 * is exact, so an extra, missing or reordered span fails.
 */
#include "core/trace.h"
#include "multi/entry_functions.h"
#include "scripted_runner.h"

namespace kel::multi::testing {
namespace {

const std::string kAgents =
    R"([{"name":"a","system_prompt":"p","tools":[],"max_turns":1,"metadata":{}}])";
const std::string kAgent =
    R"({"name":"s","system_prompt":"p","tools":[],"max_turns":1,"metadata":{}})";

TEST(PatternSpans, EachPatternRunsInsideItsOwnSpan) {
  auto runner = std::make_shared<ScriptedRunner>();
  struct Case {
    std::function<async::Task<EntryResult>()> call;
    std::vector<std::pair<std::string, std::string>> spans;  // name, target, in opening order
  };
  const std::pair<std::string, std::string> swarm = {"multi.swarm", "kel_multi::patterns::swarm"};
  // Pipeline, supervisor and vote each show a swarm span after their own, while map-reduce, run
  // here without items, shows none. Debate opens the swarm span three times in one call.
  const std::vector<Case> cases = {
      {[&] { return run_swarm_json("debate", kAgents, "t", runner, {}); }, {swarm, swarm, swarm}},
      {[&] { return run_pipeline_json(kAgents, "t", runner); },
       {{"multi.pipeline", "kel_multi::patterns::pipeline"}, swarm}},
      {[&] { return run_supervisor_json(kAgents, kAgent, "t", 1, runner); },
       {{"multi.supervisor", "kel_multi::patterns::supervisor"}, swarm}},
      {[&] { return run_map_reduce_json(kAgent, kAgent, "t", "[]", runner); },
       {{"multi.map_reduce", "kel_multi::patterns::map_reduce"}}},
      {[&] { return run_vote_json(kAgents, "t", runner, {}); },
       {{"multi.vote", "kel_multi::patterns::vote"}, swarm}},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the spans of earlier rows out of the list.
    core::ScopedTraceCapture capture;
    ASSERT_TRUE(run(c.call()));
    std::vector<std::pair<std::string, std::string>> spans;
    for (const auto& span : capture.spans()) {
      spans.emplace_back(span.name, span.target);
      EXPECT_EQ(span.level, core::TraceLevel::info);
      EXPECT_TRUE(span.fields.empty());
      // Read after run() has returned, so a span left open by the finished pattern would be
      // caught.
      EXPECT_TRUE(span.closed);
    }
    EXPECT_EQ(spans, c.spans) << c.spans.front().first;
  }
}

}  // namespace
}  // namespace kel::multi::testing
