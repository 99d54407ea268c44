// Helpers shared by the multi-agent patterns: which outputs count, the
// output a pattern records for a failed run, the quoted answer lines of
// their prompts, and the runtimes their agents run on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "formats/agent_output.h"
#include "formats/agent_spec.h"
#include "multi/agent_runner.h"

namespace kel::multi {

// No error (absent, not merely empty) and a non-empty answer.
bool is_usable(const formats::AgentOutput& output);

// Named `name`, empty answer, zero counters, `error` set, no outcome or tokens.
formats::AgentOutput failed_output(std::string name, std::string error, double duration_ms = 0);

enum class LineStyle {
  colon,      // "- {name}: {answer}"
  bracketed,  // "- [{name}] {answer}"
};

// Appends the line of one output (no separator), its answer cut to `limit`
// bytes on a character boundary.
void append_answer_line(std::string& lines, const formats::AgentOutput& output, std::size_t limit,
                        LineStyle style = LineStyle::colon);

// One line per usable output, in order, its answer cut to `limit` bytes on a
// character boundary, joined with "\n" (empty text for no line). Outputs named
// `*excluded_name` give no line.
std::string quoted_answer_lines(const std::vector<formats::AgentOutput>& outputs, std::size_t limit,
                                LineStyle style = LineStyle::colon,
                                const std::string* excluded_name = nullptr);

// The runtime of one agent run: for a runner that reads its runtime, a new
// one on the context with the agent's tools registered by name, in list
// order, one after the other; else the context's common runtime.
async::Task<engine::Runtime> agent_runtime_for(const AgentContext& context,
                                               const AgentRunnerFn& runner,
                                               const formats::AgentSpec& spec);

// One runner call with a mailbox of its own and a runtime without tools (its
// own, or the common one for a runner that reads none), released when the
// call has finished.
async::Task<AgentRunResult> run_single_agent(AgentRunnerFn& runner, const formats::AgentSpec& spec,
                                             const std::string& task, const AgentContext& context);

}  // namespace kel::multi
