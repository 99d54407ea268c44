/*
 * Runs a list of agents in one of three modes and reduces their outputs to one summary.
 * `swarm_run` picks the mode, collects the outputs and passes them to `synthesize_swarm_answer`.
 * Parallel runs share a mailbox and are joined in list order; sequential runs also share one, and
 * their prompt grows with earlier answers; a debate calls `swarm_run` twice in parallel mode, so
 * the recursion is one level deep. Failed runs become outputs carrying an error, while answers of
 * successful runs are also written to the context's state.
 */
#include "multi/swarm.h"

#include <chrono>
#include <utility>

#include "core/trace.h"
#include "multi/pattern_support.h"

namespace kel::multi {

namespace {

using formats::AgentOutput;
using formats::AgentSpec;

constexpr std::size_t kFindingLimit = 300;
constexpr std::size_t kCritiqueLimit = 300;
// Bounds the lines of the synthesizer's prompt only; `joined_sections` uses the answers in full.
constexpr std::size_t kSynthesisLimit = 500;

void record_answer(const AgentContext& context, const AgentOutput& output) {
  // The key uses the name in the output the runner returned, not the name in the spec. An output
  // named a is stored under "agent.a.answer", with "swarm.a" as the last argument.
  context.state->set("agent." + output.name + ".answer", json::Value(output.answer),
                     "swarm." + output.name);
}

// What the spawned runs of one parallel round share: each run holds it until
// it ends, so a round abandoned by its caller leaves its runs whole.
struct ParallelRound {
  std::vector<AgentSpec> agents;
  std::string task;
  SharedAgentRunner runner;
  SharedMailbox mailbox;
};

async::Task<AgentRunResult> run_round_agent(std::shared_ptr<const ParallelRound> round,
                                            std::size_t index, engine::Runtime runtime) {
  co_return co_await round->runner->run(round->agents[index], round->task, runtime,
                                        *round->mailbox);
}

async::Task<std::vector<AgentOutput>> run_parallel(const SwarmSpec& spec, const std::string& task,
                                                   const SharedAgentRunner& runner,
                                                   const AgentContext& context) {
  ParallelRound shared{spec.agents, task, runner, new_agent_mailbox()};
  auto round = std::make_shared<const ParallelRound>(std::move(shared));
  // Made before the runs allocate theirs, the outputs' room reuses memory that
  // earlier calls gave back instead of faulting in fresh pages.
  std::vector<AgentOutput> outputs;
  outputs.reserve(spec.agents.size());
  std::vector<async::JoinHandle<AgentRunResult>> handles;
  handles.reserve(spec.agents.size());
  for (std::size_t i = 0; i < spec.agents.size(); ++i) {
    // Awaited before the spawn, so an agent's tools are registered before its run starts. Earlier
    // runs may already be working while later runtimes are prepared.
    engine::Runtime runtime = co_await agent_runtime_for(context, *runner, spec.agents[i]);
    handles.push_back(async::spawn(run_round_agent(round, i, std::move(runtime))));
  }
  // Each run's output is taken as it is joined (no second list of results is
  // held); the answers are recorded once every run has ended.
  std::vector<bool> succeeded(handles.size(), false);
  for (std::size_t i = 0; i < handles.size(); ++i) {
    Result<AgentRunResult> joined = co_await handles[i].join();
    const std::string& name = spec.agents[i].name;
    if (!joined) {
      // The joined value has two layers: the outer fails when the run itself threw, the inner when
      // the runner reported an error. Both become outputs, so `outputs[i]` still belongs to
      // `spec.agents[i]`.
      outputs.push_back(failed_output(name, "join error: " + joined.error()));
    } else if (AgentRunResult& run = joined.value(); !run) {
      outputs.push_back(failed_output(name, format_multi_agent_error(run.error())));
    } else {
      outputs.push_back(std::move(run).value());
      succeeded[i] = true;
    }
  }
  // Writing in list order keeps the order of state writes independent of which run finished first.
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (succeeded[i]) record_answer(context, outputs[i]);
  co_return outputs;
}

async::Task<std::vector<AgentOutput>> run_sequential(const SwarmSpec& spec, const std::string& task,
                                                     AgentRunnerFn& runner,
                                                     const AgentContext& context) {
  SharedMailbox mailbox = new_agent_mailbox();
  std::vector<AgentOutput> outputs;
  outputs.reserve(spec.agents.size());
  // The task alone, then the findings header and a line per usable output,
  // grown in place as outputs arrive.
  std::string prompt = task;
  bool has_finding = false;
  for (const AgentSpec& agent : spec.agents) {
    engine::Runtime runtime = co_await agent_runtime_for(context, runner, agent);
    // The clock starts once the runtime is ready, so tool registration is not counted; the elapsed
    // time is used only for failures.
    const auto start = std::chrono::steady_clock::now();
    AgentRunResult run = co_await runner.run(agent, prompt, runtime, *mailbox);
    // `outputs` is empty here only after the first run, so the header is added once. That happens
    // even when the run failed: the second agent then sees the header with no lines below it.
    if (outputs.empty()) prompt += "\n\nPrior agents' findings:\n";
    if (!run) {
      const std::chrono::duration<double, std::milli> elapsed =
          std::chrono::steady_clock::now() - start;
      outputs.push_back(
          failed_output(agent.name, format_multi_agent_error(run.error()), elapsed.count()));
      continue;
    }
    record_answer(context, run.value());
    outputs.push_back(std::move(run).value());
    if (!is_usable(outputs.back())) continue;
    // The newline goes before each finding but the first. If a fails and b and c answer, a fourth
    // agent sees the lines of b and c with one newline between them.
    if (has_finding) prompt += '\n';
    append_answer_line(prompt, outputs.back(), kFindingLimit);
    has_finding = true;
  }
  co_return outputs;
}

AgentSpec critique_agent(const AgentSpec& agent, const std::string& task,
                         const std::vector<AgentOutput>& answers) {
  AgentSpec critic = agent;
  critic.name = agent.name + "_critique";
  // The answers go into the system prompt, while the task passed to the runner stays the same. An
  // agent's own answer is left out by name, so agents that share a name do not see each other's.
  critic.system_prompt =
      agent.system_prompt + "\n\nOriginal task: " + task + "\n\nOther agents' answers:\n" +
      quoted_answer_lines(answers, kCritiqueLimit, LineStyle::colon, &agent.name) +
      "\n\nCritique these answers and provide your improved response.";
  return critic;
}

async::Task<Result<std::vector<AgentOutput>, MultiAgentError>> run_debate(
    const SwarmSpec& spec, const std::string& task, const SharedAgentRunner& runner,
    const AgentContext& context) {
  // Named, not temporary: a temporary in a co_await expression is destroyed twice by g++ 12.
  const SwarmSpec answerers{spec.agents, std::nullopt, formats::SwarmMode::parallel};
  SwarmRun answers = co_await swarm_run(answerers, task, runner, context);
  if (!answers) co_return Err(std::move(answers).error());
  SwarmSpec critiques{{}, std::nullopt, formats::SwarmMode::parallel};
  critiques.agents.reserve(spec.agents.size());
  for (const AgentSpec& agent : spec.agents)
    critiques.agents.push_back(critique_agent(agent, task, answers->outputs));
  SwarmRun critique_round = co_await swarm_run(critiques, task, runner, context);
  if (!critique_round) co_return Err(std::move(critique_round).error());
  // Answers come first and critiques after, both in agent order: with two agents, entries 0 and 1
  // are answers and 2 and 3 are critiques. The summaries of both rounds are dropped.
  std::vector<AgentOutput> outputs = std::move(answers->outputs);
  for (AgentOutput& output : critique_round->outputs) outputs.push_back(std::move(output));
  co_return outputs;
}

std::string joined_sections(const std::vector<const AgentOutput*>& usable) {
  std::string summary;
  for (const AgentOutput* output : usable) {
    if (!summary.empty()) summary += "\n\n";
    summary.append("## ").append(output->name).append("\n").append(output->answer);
  }
  return summary;
}

}  // namespace

SwarmSpec with_synthesizer(SwarmSpec spec, formats::AgentSpec synthesizer) {
  spec.synthesizer = std::move(synthesizer);
  return spec;
}

async::Task<std::string> synthesize_swarm_answer(const SwarmSpec& spec, const std::string& task,
                                                 const std::vector<AgentOutput>& outputs,
                                                 AgentRunnerFn& runner,
                                                 const AgentContext& context) {
  std::vector<const AgentOutput*> usable;
  for (const AgentOutput& output : outputs)
    if (is_usable(output)) usable.push_back(&output);
  if (usable.empty()) co_return "[no agent produced an answer]";
  // A single usable answer is returned as it is, with no heading and no synthesizer run.
  if (usable.size() == 1) co_return usable.front()->answer;
  if (!spec.synthesizer) co_return joined_sections(usable);
  const std::string prompt = "Original task: " + task + "\n\nAgent outputs:\n" +
                             quoted_answer_lines(outputs, kSynthesisLimit) +
                             "\n\nSynthesize these into a single coherent answer.";
  AgentRunResult run = co_await run_single_agent(runner, *spec.synthesizer, prompt, context);
  // A failed synthesizer does not fail the swarm: the sections are joined as if none were set, and
  // its error is not reported.
  if (!run) co_return joined_sections(usable);
  co_return std::move(run.value().answer);
}

async::Task<SwarmRun> swarm_run(const SwarmSpec& spec, const std::string& task,
                                const SharedAgentRunner& runner, const AgentContext& context) {
  core::TraceSpan span(core::TraceLevel::info, "kel_multi::patterns::swarm", "multi.swarm");
  // One answer entry per agent run (a debate's rounds make room for their own).
  if (spec.mode != formats::SwarmMode::debate) context.state->reserve(spec.agents.size());
  std::vector<AgentOutput> outputs;
  switch (spec.mode) {
    case formats::SwarmMode::parallel:
      outputs = co_await run_parallel(spec, task, runner, context);
      break;
    case formats::SwarmMode::sequential:
      outputs = co_await run_sequential(spec, task, *runner, context);
      break;
    case formats::SwarmMode::debate: {
      auto debate = co_await run_debate(spec, task, runner, context);
      if (!debate) co_return Err(std::move(debate).error());
      outputs = std::move(debate).value();
      break;
    }
  }
  // Built before the outputs are moved into the result, because it reads them.
  std::string summary = co_await synthesize_swarm_answer(spec, task, outputs, *runner, context);
  co_return formats::SwarmResult{task, std::move(outputs), std::move(summary)};
}

}  // namespace kel::multi
