/*
 * Turns JSON arguments into typed specs, awaits one pattern on them and turns its outcome back
 * into text. Each entry coroutine takes the same path: it reads its arguments through
 * `read_argument` or `read_synthesizer`, returns early on the first failure, then makes a context,
 * calls the pattern and passes the outcome to `written`. Reader messages are already strings and
 * go out unchanged, while pattern errors are typed until `written` formats them.
 */
#include "multi/entry_functions.h"

#include <utility>
#include <vector>

#include "formats/agent_spec.h"
#include "formats/multi_agent_results.h"
#include "multi/agent_text_reader.h"
#include "multi/map_reduce.h"
#include "multi/pipeline.h"
#include "multi/supervisor.h"
#include "multi/swarm.h"
#include "multi/vote.h"

namespace kel::multi {

namespace {

using formats::AgentSpec;

using SpecList = std::vector<AgentSpec>;

// The record read from `text` by `parse`, or `prefix` followed by the
// reader's message.
template <class T, json::ReadResult<T> (*parse)(std::string_view) = formats::parse_record<T>>
Result<T> read_argument(std::string_view text, const std::string& prefix) {
  // `parse` is a template argument, so agent lists can name `read_agent_specs_text` while other
  // types fall back to `parse_record`.
  auto read = parse(text);
  if (!read) return Err(prefix + read.error().display());
  return std::move(read).value();
}

// Two layers keep two cases apart: no text is a success holding an empty optional, while text that
// does not read is an error. Callers test the result first and the optional after it.
Result<std::optional<AgentSpec>> read_synthesizer(const std::optional<std::string>& text) {
  if (!text) return std::optional<AgentSpec>();
  auto read = read_argument<AgentSpec>(*text, "invalid synthesizer JSON: ");
  if (!read) return Err(std::move(read).error());
  return std::optional<AgentSpec>(std::move(read).value());
}

// The result's JSON, or "{prefix}{error display}" for a pattern failure.
template <class R>
EntryResult written(const Result<R, MultiAgentError>& outcome, const std::string& prefix) {
  if (!outcome) return Err(prefix + format_multi_agent_error(outcome.error()));
  return formats::write_record(outcome.value());
}

}  // namespace

// Arguments are taken by value because a coroutine may resume after the caller's statement has
// ended; the frame then owns the text the readers view and the task the pattern refers to.
async::Task<EntryResult> run_swarm_json(std::string mode, std::string agents_json, std::string task,
                                        SharedAgentRunner runner,
                                        std::optional<std::string> synthesizer_json) {
  auto agents =
      read_argument<SpecList, read_agent_specs_text>(agents_json, "invalid agents JSON: ");
  if (!agents) co_return Err(std::move(agents).error());
  // The reader takes JSON, so the bare word gets quotes first: debate is read as "debate", quotes
  // included. The prefix shows the mode without them.
  auto swarm_mode =
      read_argument<formats::SwarmMode>("\"" + mode + "\"", "invalid mode '" + mode + "': ");
  if (!swarm_mode) co_return Err(std::move(swarm_mode).error());
  auto synthesizer = read_synthesizer(synthesizer_json);
  if (!synthesizer) co_return Err(std::move(synthesizer).error());
  const AgentContext context = new_agent_context();
  SwarmSpec spec{std::move(agents).value(), std::nullopt, swarm_mode.value()};
  // The first star opens the result, checked above, and the second the optional, checked here.
  // Without a synthesizer the spec keeps nullopt, and the swarm joins several usable answers
  // itself.
  if (*synthesizer) spec = with_synthesizer(std::move(spec), std::move(**synthesizer));
  // `spec`, `task`, `runner` and `context` go by reference and stay alive in this frame until the
  // await ends.
  auto outcome = co_await swarm_run(spec, task, runner, context);
  co_return written(outcome, "swarm error: ");
}

async::Task<EntryResult> run_pipeline_json(std::string stages_json, std::string task,
                                           SharedAgentRunner runner) {
  auto stages =
      read_argument<SpecList, read_agent_specs_text>(stages_json, "invalid stages JSON: ");
  if (!stages) co_return Err(std::move(stages).error());
  const AgentContext context = new_agent_context();
  auto outcome = co_await run_pipeline_pattern(std::move(stages).value(), task, runner, context);
  co_return written(outcome, "pipeline error: ");
}

async::Task<EntryResult> run_supervisor_json(std::string workers_json, std::string supervisor_json,
                                             std::string task, std::uint32_t max_rounds,
                                             SharedAgentRunner runner) {
  auto workers =
      read_argument<SpecList, read_agent_specs_text>(workers_json, "invalid workers JSON: ");
  if (!workers) co_return Err(std::move(workers).error());
  auto supervisor = read_argument<AgentSpec>(supervisor_json, "invalid supervisor JSON: ");
  if (!supervisor) co_return Err(std::move(supervisor).error());
  const AgentContext context = new_agent_context();
  // A `max_rounds` of 0 reaches the pattern as it is and gives a result without rounds, not an
  // error.
  const SupervisorSpec spec{std::move(workers).value(), std::move(supervisor).value(), max_rounds};
  auto outcome = co_await run_supervisor_pattern(task, spec, runner, context);
  co_return written(outcome, "supervisor error: ");
}

async::Task<EntryResult> run_map_reduce_json(std::string mapper_json, std::string reducer_json,
                                             std::string task, std::string items_json,
                                             SharedAgentRunner runner) {
  auto mapper = read_argument<AgentSpec>(mapper_json, "invalid mapper JSON: ");
  if (!mapper) co_return Err(std::move(mapper).error());
  auto reducer = read_argument<AgentSpec>(reducer_json, "invalid reducer JSON: ");
  if (!reducer) co_return Err(std::move(reducer).error());
  // Items are plain strings, so the general record reader handles them. An empty array reads as
  // zero items: no mapper runs, yet the reducer still does.
  auto items = read_argument<std::vector<std::string>>(items_json, "invalid items JSON: ");
  if (!items) co_return Err(std::move(items).error());
  const AgentContext context = new_agent_context();
  const MapReduceSpec spec{std::move(mapper).value(), std::move(reducer).value(),
                           MapReduceSpec::kDefaultMaxConcurrent};
  auto outcome = co_await run_map_reduce_pattern(spec, task, items.value(), runner, context);
  co_return written(outcome, "map_reduce error: ");
}

async::Task<EntryResult> run_vote_json(std::string agents_json, std::string task,
                                       SharedAgentRunner runner,
                                       std::optional<std::string> synthesizer_json) {
  auto agents =
      read_argument<SpecList, read_agent_specs_text>(agents_json, "invalid agents JSON: ");
  if (!agents) co_return Err(std::move(agents).error());
  // Read after the agents, so when neither argument reads, the agents message is the one returned.
  auto synthesizer = read_synthesizer(synthesizer_json);
  if (!synthesizer) co_return Err(std::move(synthesizer).error());
  const AgentContext context = new_agent_context();
  VoteSpec spec{std::move(agents).value(), std::nullopt};
  if (*synthesizer) spec = with_synthesizer(std::move(spec), std::move(**synthesizer));
  auto outcome = co_await run_vote_pattern(spec, task, runner, context);
  co_return written(outcome, "vote error: ");
}

}  // namespace kel::multi
