/*
 * Decides which outputs later prompts may quote, builds those quotes, and prepares what an agent
 * run needs. Patterns that spawn runs call `agent_runtime_for` for each agent, while reviewer,
 * reducer and synthesizer runs go through `run_single_agent` and get no tools. Both start from
 * `runtime_without_tools`, which builds a new runtime only for a runner that reads one.
 */
#include "multi/pattern_support.h"

#include <utility>

#include "engine/tool_registration.h"

namespace kel::multi {

bool is_usable(const formats::AgentOutput& output) {
  return !output.error && !output.answer.empty();
}

formats::AgentOutput failed_output(std::string name, std::string error, double duration_ms) {
  formats::AgentOutput output;
  output.name = std::move(name);
  output.duration_ms = duration_ms;
  output.error = std::move(error);
  return output;
}

void append_answer_line(std::string& lines, const formats::AgentOutput& output, std::size_t limit,
                        LineStyle style) {
  if (style == LineStyle::colon) {
    lines.append("- ").append(output.name).append(": ");
  } else {
    lines.append("- [").append(output.name).append("] ");
  }
  lines.append(truncate_at_char_boundary(output.answer, limit));
}

std::string quoted_answer_lines(const std::vector<formats::AgentOutput>& outputs, std::size_t limit,
                                LineStyle style, const std::string* excluded_name) {
  std::string lines;
  for (const formats::AgentOutput& output : outputs) {
    if (!is_usable(output)) continue;
    if (excluded_name != nullptr && output.name == *excluded_name) continue;
    // A line holds at least its dash and punctuation, so an empty `lines` means that none was
    // written yet; skipped outputs leave no blank lines.
    if (!lines.empty()) lines += '\n';
    append_answer_line(lines, output, limit, style);
  }
  return lines;
}

namespace {

engine::Runtime runtime_without_tools(const AgentContext& context, const AgentRunnerFn& runner) {
  if (!runner.reads_engine_runtime()) return context.common_runtime;
  return build_engine_runtime_from_context(context);
}

}  // namespace

async::Task<engine::Runtime> agent_runtime_for(const AgentContext& context,
                                               const AgentRunnerFn& runner,
                                               const formats::AgentSpec& spec) {
  engine::Runtime runtime = runtime_without_tools(context, runner);
  // Returning before the loop means `spec.tools` is ignored for such a runner and nothing is
  // registered on the common runtime.
  if (!runner.reads_engine_runtime()) co_return runtime;
  for (const std::string& tool : spec.tools)
    co_await engine::engine_register_tool_by_name(runtime, tool);
  co_return runtime;
}

async::Task<AgentRunResult> run_single_agent(AgentRunnerFn& runner, const formats::AgentSpec& spec,
                                             const std::string& task, const AgentContext& context) {
  // Mailbox and runtime are locals of this coroutine, and awaiting the run here keeps both alive
  // until it ends.
  SharedMailbox mailbox = new_agent_mailbox();
  const engine::Runtime runtime = runtime_without_tools(context, runner);
  co_return co_await runner.run(spec, task, runtime, *mailbox);
}

}  // namespace kel::multi
