/*
 * Alternates a parallel swarm of workers with one supervisor run until a reply approves or the
 * rounds run out. Each pass stores the workers' outputs, quotes them in a prompt, stores the reply
 * and then either returns or turns that reply into the next round's task. The context is shared by
 * all rounds, whereas each round's swarm makes its own mailbox.
 */
#include "multi/supervisor.h"

#include <utility>

#include "core/trace.h"
#include "core/unicode.h"
#include "multi/pattern_support.h"
#include "multi/swarm.h"

namespace kel::multi {

namespace {

constexpr std::size_t kWorkerLineLimit = 300;
constexpr std::string_view kApproved = "APPROVED";

std::string review_prompt(const std::string& task, std::uint32_t round,
                          const std::vector<formats::AgentOutput>& outputs) {
  return "Original task: " + task + "\n\nRound " + std::to_string(round) + " results:\n" +
         quoted_answer_lines(outputs, kWorkerLineLimit) +
         "\n\nReview these results. If they are satisfactory, respond with APPROVED followed by "
         "a final summary. Otherwise, provide specific feedback for improvement.";
}

}  // namespace

std::string extract_approved_summary(const std::string& reply) {
  const std::string upper = core::to_upper_case(reply);
  // The size test guards the read of the separator at index 8. "Approved: ship it" gives "ship
  // it", cut from `reply` so that its case is kept; a bare "approved" has no separator and comes
  // back whole.
  if (upper.size() >= kApproved.size() + 1 && upper.starts_with(kApproved)) {
    const char separator = upper[kApproved.size()];
    if (separator == ':' || separator == '.' || separator == '\n' || separator == ' ')
      return std::string(
          core::trim_white_space(std::string_view(reply).substr(kApproved.size() + 1)));
  }
  return reply;
}

async::Task<Result<formats::SupervisorResult, MultiAgentError>> run_supervisor_pattern(
    const std::string& task, const SupervisorSpec& spec, const SharedAgentRunner& runner,
    const AgentContext& context) {
  core::TraceSpan span(core::TraceLevel::info, "kel_multi::patterns::supervisor",
                       "multi.supervisor");
  formats::SupervisorResult result{task, {}, {}, {}, false};
  std::string round_task = task;
  // `round` wraps to 0 after the largest 32-bit value, and the second test ends the loop there
  // when `max_rounds` is that value.
  for (std::uint32_t round = 1; round <= spec.max_rounds && round != 0; ++round) {
    const SwarmSpec workers{spec.workers, std::nullopt, formats::SwarmMode::parallel};
    SwarmRun swarm = co_await swarm_run(workers, round_task, runner, context);
    if (!swarm) co_return Err(std::move(swarm).error());
    result.rounds.push_back(std::move(swarm->outputs));
    const std::string prompt = review_prompt(task, round, result.rounds.back());
    AgentRunResult review = co_await run_single_agent(*runner, spec.supervisor, prompt, context);
    if (!review) co_return Err(std::move(review).error());
    // The reference stays valid for this pass, because the next `emplace_back` comes only after
    // `round_task` has copied the reply.
    const std::string& reply = result.supervisor_feedback.emplace_back(std::move(review->answer));
    if (core::to_upper_case(reply).find(kApproved) != std::string::npos) {
      result.final_answer = extract_approved_summary(reply);
      result.approved = true;
      co_return result;
    }
    round_task =
        task + "\n\nSupervisor feedback from round " + std::to_string(round) + ":\n" + reply;
  }
  result.final_answer =
      "[max supervision rounds reached] " +
      (result.supervisor_feedback.empty() ? std::string() : result.supervisor_feedback.back());
  co_return result;
}

}  // namespace kel::multi
