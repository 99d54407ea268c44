/*
 * Puts one task to all voters at once through swarm_run and settles on a single answer. The usable
 * outputs are gathered as pointers into the result's own votes; then either one more agent run
 * decides, or the answers are counted under a normalized key. Both ways need at least one counted
 * vote, so run_vote_pattern returns before them when there is none.
 */
#include "multi/vote.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/trace.h"
#include "core/unicode.h"
#include "multi/pattern_support.h"
#include "multi/swarm.h"

namespace kel::multi {

namespace {

using formats::AgentOutput;

constexpr std::size_t kVoteLineLimit = 200;

// The key only groups votes and is not returned as an answer: " Yes\n" and "yes" share the key
// "yes", while "Yes." stays a vote of its own.
std::string vote_key(const std::string& answer) {
  return core::to_lower_case(core::trim_white_space(answer));
}

// The key with the highest count; a tie is drawn at random, with a seed from
// the operating system for every call, so the voters' order never decides it.
const std::pair<const std::string, std::uint64_t>& top_entry(
    const std::unordered_map<std::string, std::uint64_t>& counts) {
  // `counts` must not be empty, or tied.size() - 1 would wrap around and there would be no entry
  // to return. The result refers into `counts`, which must outlive it.
  std::uint64_t top_count = 0;
  for (const auto& entry : counts) top_count = std::max(top_count, entry.second);
  std::vector<const std::pair<const std::string, std::uint64_t>*> tied;
  for (const auto& entry : counts)
    if (entry.second == top_count) tied.push_back(&entry);
  std::mt19937_64 draw{std::random_device{}()};
  return *tied[std::uniform_int_distribution<std::size_t>(0, tied.size() - 1)(draw)];
}

// The majority winner and its share of the counted votes.
std::pair<std::string, double> majority(const std::vector<const AgentOutput*>& counted) {
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const AgentOutput* vote : counted) ++counts[vote_key(vote->answer)];
  const auto& top = top_entry(counts);
  std::string winner;
  // The scan follows voter order, so the first spelling of the winning key is kept: "Paris",
  // "paris " and "Rome" give the key "paris" with 2 votes, the winner "Paris" and a share of 2/3.
  for (const AgentOutput* vote : counted) {
    if (vote_key(vote->answer) == top.first) {
      winner = vote->answer;
      break;
    }
  }
  return {std::move(winner), static_cast<double>(top.second) / static_cast<double>(counted.size())};
}

async::Task<std::string> synthesized_winner(const formats::AgentSpec& synthesizer,
                                            const std::string& task,
                                            const std::vector<AgentOutput>& votes,
                                            const std::string& fallback, AgentRunnerFn& runner,
                                            const AgentContext& context) {
  const std::string prompt = "Task: " + task + "\n\nVotes:\n" +
                             quoted_answer_lines(votes, kVoteLineLimit) +
                             "\n\nPick the best answer or synthesize a consensus.";
  AgentRunResult run = co_await run_single_agent(runner, synthesizer, prompt, context);
  // A failed synthesizer run is not passed on as an error; the vote still ends with an answer.
  if (!run) co_return fallback;
  co_return std::move(run->answer);
}

}  // namespace

VoteSpec with_synthesizer(VoteSpec spec, formats::AgentSpec synthesizer) {
  spec.synthesizer = std::move(synthesizer);
  return spec;
}

async::Task<Result<formats::VoteResult, MultiAgentError>> run_vote_pattern(
    const VoteSpec& spec, const std::string& task, const SharedAgentRunner& runner,
    const AgentContext& context) {
  core::TraceSpan span(core::TraceLevel::info, "kel_multi::patterns::vote", "multi.vote");
  // The swarm gets no synthesizer, so no agent call is spent on a summary that is not read here;
  // the vote's own synthesizer runs later on the votes. `voters` is a named local because
  // swarm_run takes it by reference and it must live until the await ends.
  const SwarmSpec voters{spec.agents, std::nullopt, formats::SwarmMode::parallel};
  SwarmRun swarm = co_await swarm_run(voters, task, runner, context);
  if (!swarm) {
    // Converted before co_return, as in the pipeline (g++ 12, -Wmaybe-uninitialized).
    Result<formats::VoteResult, MultiAgentError> failed = Err(std::move(swarm).error());
    co_return std::move(failed);
  }
  // The outputs move into the result before pointers to them are taken. From here on
  // `result.votes` must not grow or be reassigned, or the pointers in `counted` would dangle.
  formats::VoteResult result{task, std::move(swarm->outputs), {}, 0.0};
  std::vector<const AgentOutput*> counted;
  for (const AgentOutput& vote : result.votes)
    if (is_usable(vote)) counted.push_back(&vote);
  // Leaves the winner empty and the ratio 0.0; going on would call front() on an empty vector or
  // divide by zero votes.
  if (counted.empty()) co_return result;
  if (spec.synthesizer) {
    result.winner = co_await synthesized_winner(*spec.synthesizer, task, result.votes,
                                                counted.front()->answer, *runner, context);
    result.agreement_ratio = 1.0;
  } else {
    std::tie(result.winner, result.agreement_ratio) = majority(counted);
  }
  co_return result;
}

}  // namespace kel::multi
