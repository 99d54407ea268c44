/*
 * Plays whole votes through run_vote_pattern and checks the winner, the agreement ratio and the
 * outputs returned. vote() builds a new runner, spec and context for each call, so votes share
 * nothing. It hands the runner back with the result, because some tests also need the number of
 * calls or the text the synthesizer was given.
 */
#include "multi/vote.h"

#include <set>

#include "scripted_runner.h"

namespace kel::multi::testing {
namespace {

struct Voted {
  std::shared_ptr<ScriptedRunner> runner;
  formats::VoteResult result;
};

// Voter v{i} replies with replies[i]; the synthesizer "syn" with `synthesis`.
Voted vote(std::vector<Reply> replies, std::optional<Reply> synthesis = std::nullopt) {
  // Captures by copy, because the runner leaves this function inside Voted and outlives the
  // arguments.
  auto runner = std::make_shared<ScriptedRunner>([=](const AgentSpec& spec, const std::string&) {
    if (spec.name == "syn") return *synthesis;
    // The number after the "v" is the index: "v2" gives replies[2]. A name past the end throws.
    return replies.at(std::stoul(spec.name.substr(1)));
  });
  VoteSpec spec;
  for (std::size_t i = 0; i < replies.size(); ++i)
    spec.agents.push_back(agent(std::string("v").append(std::to_string(i))));
  if (synthesis) spec = with_synthesizer(std::move(spec), agent("syn"));
  const AgentContext context = new_agent_context();
  SharedAgentRunner shared = runner;
  auto outcome = run(run_vote_pattern(spec, "Capital of France?", shared, context));
  if (!outcome) throw std::runtime_error(format_multi_agent_error(outcome.error()));
  return {runner, std::move(outcome).value()};
}

// All these replies share the name "voter", so the lines quoted to the synthesizer differ in their
// text alone.
Reply says(std::string text) {
  return Reply{answer("voter", std::move(text))};
}

TEST(Vote, TheMajorityWinsAsTheFirstVoterWroteIt) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::vector<std::string> winners;  // any of these
    double ratio;
  };
  // Votes are compared trimmed and case-folded: " paris\n" joins "Paris" for 2 of 3, and capital
  // sigma meets the final small one. The winner keeps its first spelling, untrimmed. Errored,
  // failed and empty votes leave the count, so one Paris beside two of those is 1 of 1, while a
  // vote of spaces stays in. With nothing counted the ratio is 0.
  const std::vector<Case> cases = {
      {"normalised keys", {says("Paris"), says(" paris\n"), says("London")}, {"Paris"}, 2.0 / 3},
      {"a tie", {says("A"), says("B")}, {"A", "B"}, 0.5},
      {"one vote", {says("only")}, {"only"}, 1.0},
      {"blanks count", {says("   ")}, {"   "}, 1.0},
      {"final sigma folds",
       {says("\xCE\x9F\xCE\xA3"), says("\xCE\xBF\xCF\x82"), says("x")},
       {"\xCE\x9F\xCE\xA3"},
       2.0 / 3},
      {"errors are not counted",
       {Reply{errored("voter", "London", "")}, Reply{failure("v1", "down")}, says("Paris")},
       {"Paris"},
       1.0},
      {"nothing counted", {Reply{failure("v0", "down")}, says("")}, {""}, 0.0},
  };
  for (const Case& c : cases) {
    auto [runner, result] = vote(c.replies);
    EXPECT_NE(std::find(c.winners.begin(), c.winners.end(), result.winner), c.winners.end())
        << c.what << ": " << result.winner;
    EXPECT_DOUBLE_EQ(result.agreement_ratio, c.ratio) << c.what;
    EXPECT_EQ(result.votes.size(), c.replies.size()) << c.what << ": every voter's output";
    EXPECT_EQ(result.task, "Capital of France?");
  }
}

TEST(Vote, ATieIsNotSettledByTheVotersOrder) {
  std::set<std::string> winners;
  // Stops as soon as both answers have won. If each draw is even, 60 equal results in a row have a
  // chance of 2 in 2^60.
  for (int run = 0; run < 60 && winners.size() < 2; ++run)
    winners.insert(vote({says("A"), says("B")}).result.winner);
  EXPECT_EQ(winners, (std::set<std::string>{"A", "B"})) << "60 draws of a two-way tie";
}

TEST(Vote, TheSynthesizerPicksFromCountedVotesCutAt200Bytes) {
  // The é takes bytes 200 and 201, so the cut at 200 falls inside it and the quote ends after 199
  // bytes.
  const std::string long_vote = std::string(199, 'p') + "\xC3\xA9" + std::string(300, 'p');
  auto [runner, result] = vote({says(long_vote), Reply{errored("voter", "x", "bad")}, says("Lyon")},
                               Reply{errored("syn", "Synthesized", "ignored")});
  EXPECT_EQ(result.winner, "Synthesized");
  // The ratio is 1 once the synthesizer has decided, although the two counted votes differ.
  EXPECT_EQ(result.agreement_ratio, 1.0);
  EXPECT_EQ(result.votes.size(), 3u);
  EXPECT_EQ(result.votes[0].answer, long_vote);
  EXPECT_EQ(runner->calls().back().task,
            "Task: Capital of France?\n\nVotes:\n- voter: " + std::string(199, 'p') +
                "\n- voter: Lyon\n\nPick the best answer or synthesize a consensus.");
}

TEST(Vote, SynthesizerOutcomes) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    Reply synthesis;
    std::string winner;
    double ratio;
    std::size_t calls;
  };
  // Calls are voters plus the synthesizer if it is asked: three voters and one synthesis make 4. A
  // failed synthesis falls back to " Rome ", the first counted vote as written, and keeps the
  // ratio at 1. An empty synthesis is still an answer and wins. Without a counted vote the
  // synthesizer is not asked and the ratio is 0.
  const std::vector<Case> cases = {
      {"a failed synthesizer falls back to the first counted vote",
       {Reply{failure("v0", "down")}, says(" Rome "), says("Oslo")},
       Reply{failure("syn", "down")},
       " Rome ",
       1.0,
       4},
      {"an empty synthesis wins", {says("Oslo")}, Reply{answer("syn", "")}, "", 1.0, 2},
      {"nothing counted skips the synthesizer",
       {Reply{failure("v0", "down")}},
       Reply{answer("syn", "never")},
       "",
       0.0,
       1},
      {"no voters, no call", {}, Reply{answer("syn", "never")}, "", 0.0, 0},
  };
  for (const Case& c : cases) {
    auto [runner, result] = vote(c.replies, c.synthesis);
    EXPECT_EQ(result.winner, c.winner) << c.what;
    EXPECT_EQ(result.agreement_ratio, c.ratio) << c.what;
    EXPECT_EQ(runner->calls().size(), c.calls) << c.what;
  }
}

}  // namespace
}  // namespace kel::multi::testing
