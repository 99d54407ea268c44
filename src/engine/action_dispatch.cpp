/*
 * Carries out one action and gives back its value or an error. State actions work directly on the
 * runtime's state. A tool call looks in the cache, waits for the rate limiter, then goes to memory
 * consolidation, to inference, or to the attached callback and after it the built-in tools; a
 * success from the last three is cached. The coroutines hold the runtime and the action by
 * reference, so both must stay alive until the task ends.
 */
#include "engine/action_dispatch.h"

#include <array>
#include <atomic>
#include <memory>
#include <string_view>

#include "core/json/debug_text.h"
#include "core/quoted_input.h"
#include "engine/agent_basics.h"

namespace kel::engine {

namespace {

using Outcome = Result<json::Value>;

// A callback's error that begins with this means it does not know the tool, and the built-in tools
// are tried; any other error is the final answer.
constexpr std::string_view kDeclinePrefix = "unknown tool";
constexpr std::array<std::string_view, 6> kInferenceTools = {
    "infer", "infer.grounded", "embed", "classify", "transcribe", "synthesize"};

// The pointer leads into `parameters` and is good only as long as that map is unchanged. A missing
// parameter and one that is not a string both give null.
const std::string* string_parameter(const ir::Map& parameters, const std::string& name) {
  auto it = parameters.find(name);
  if (it == parameters.end() || !it->second.is_string()) return nullptr;
  return it->second.get_ptr<const std::string*>();
}

json::Value parameter_or_null(const ir::Map& parameters, const std::string& name) {
  auto it = parameters.find(name);
  return it == parameters.end() ? json::Value(nullptr) : it->second;
}

Outcome state_write(const Runtime& runtime, const ir::Action& action) {
  const std::string* key = string_parameter(action.parameters, "key");
  if (key == nullptr) return Err("state_write requires 'key' parameter");
  // A missing "value" is stored as null rather than refused.
  runtime->state->set(*key, parameter_or_null(action.parameters, "value"), action.id);
  return json::Value("written: " + *key);
}

Outcome state_read(const Runtime& runtime, const ir::Action& action) {
  const std::string* key = string_parameter(action.parameters, "key");
  if (key == nullptr) return Err("state_read requires 'key' parameter");
  auto value = runtime->state->get(*key);
  return value ? std::move(*value) : json::Value(nullptr);
}

Outcome assertion(const Runtime& runtime, const ir::Action& action) {
  const std::string* key = string_parameter(action.parameters, "key");
  if (key == nullptr) return Err("assertion requires 'key' parameter");
  const json::Value expected = parameter_or_null(action.parameters, "expected");
  auto stored = runtime->state->get(*key);
  // A key absent from the state is compared as null, as is a missing "expected", so an assertion
  // cannot tell an absent key from a stored null.
  json::Value actual = stored ? std::move(*stored) : json::Value(nullptr);
  if (!json::strict_equal(actual, expected)) {
    return Err("assertion failed: state['" + *key + "'] = " + json::json_debug_form(actual) +
               ", expected " + json::json_debug_form(expected));
  }
  return json::Value{{"asserted", *key}, {"value", std::move(actual)}};
}

json::Value parameters_object(const ir::Map& parameters) {
  // Starting from an explicit object makes an action without parameters give {} and not null.
  json::Value object = json::Value::object();
  for (const auto& [key, value] : parameters) object[key] = value;
  return object;
}

bool is_inference_tool(const std::string& tool) {
  for (std::string_view name : kInferenceTools) {
    if (tool == name) return true;
  }
  return false;
}

async::Task<Outcome> consolidate_memory(const Runtime& runtime) {
  if (!runtime->memory)
    co_return Err("memory.consolidate requires memgine (attach with with_learning)");
  formats::ConsolidationReport report;
  {
    // The inner scope gives the memory lock back once the report is in hand, so it is not held
    // while the event is appended.
    auto guard = co_await runtime->memory->lock.lock();
    report = co_await runtime->memory->engine->consolidate();
  }
  // An explicit array, so that no evolved domains are recorded as [] and not null.
  json::Value evolved = json::Value::array();
  for (const std::string& domain : report.domains_evolved) evolved.push_back(domain);
  eventlog::EventData data{{"expired_pruned", report.expired_pruned},
                           {"superseded_gc", report.superseded_gc},
                           {"stale_embeddings_removed", report.stale_embeddings_removed},
                           {"nodes_embedded", report.nodes_embedded},
                           {"domains_evolved", std::move(evolved)},
                           {"total_nodes", report.total_nodes},
                           {"total_edges", report.total_edges}};
  co_await append_event(runtime, eventlog::EventKind::consolidated, std::nullopt, std::nullopt,
                        std::move(data));
  co_return formats::consolidation_report_to_value(report);
}

// An inference tool call; "infer" and "infer.grounded" first take the memory
// context of a string "prompt" when a memory engine is attached.
async::Task<Outcome> run_inference(const Runtime& runtime, const std::string& tool,
                                   json::Value& parameters) {
  const bool is_infer = tool == "infer" || tool == "infer.grounded";
  auto prompt = parameters.find("prompt");
  if (is_infer && runtime->memory && prompt != parameters.end() && prompt->is_string()) {
    std::string context;
    {
      auto guard = co_await runtime->memory->lock.lock();
      context = co_await runtime->memory->engine->grounding_context(prompt->get<std::string>());
    }
    // A context found in memory replaces one the caller gave; an empty result leaves the caller's
    // in place.
    if (!context.empty()) parameters["context"] = std::move(context);
  }
  // Both infer names reach the engine as "infer"; the other inference tools keep their own.
  const std::string name = is_infer ? std::string("infer") : tool;
  co_return co_await runtime->inference->run_tool(name, parameters);
}

// Copies the shared pointer under the lock. The callback then stays alive for the whole call even
// if another is attached meanwhile, and the lock is not held while it runs.
async::Task<std::shared_ptr<ToolCallback>> current_callback(const Runtime& runtime) {
  auto guard = co_await runtime->tool_callback.lock.lock();
  co_return runtime->tool_callback.value;
}

// Set when the frame that holds it ends, the run finished or abandoned.
class SetOnExit {
 public:
  explicit SetOnExit(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;
  // Also runs when the coroutine is destroyed while suspended, which is how an abandoned attempt
  // reaches its job. Relaxed order is enough, as the flag publishes no other data.
  ~SetOnExit() { flag_->store(true, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A built-in tool reads and writes files: it runs where blocking is allowed, on the blocking pool
// when the attempt's time-out may abandon it. The pool job owns copies of what it reads, since an
// abandoned job runs on until its walk, if it has one, sees that it was abandoned.
async::Task<std::optional<Outcome>> run_builtin(const std::string& tool, const ir::Map& parameters,
                                                AttemptLimit limit) {
  // Running here needs both a thread that may block and a limit that cannot abandon the wait;
  // otherwise the pool takes the job.
  if (limit != AttemptLimit::can_end_a_wait && async::may_block_here()) {
    std::unique_ptr<BuiltinToolRun> run = start_builtin_tool(tool, parameters);
    if (!run) co_return std::nullopt;
    while (run->step()) {
      // With no limit the work gives way to other tasks between steps; under a limit that cannot
      // end a wait, it goes through its steps without yielding.
      if (limit == AttemptLimit::none) co_await async::yield_if_due();
    }
    co_return run->take_outcome();
  }
  // Shared by this frame and the pool job, because either may end first.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  const SetOnExit ends(abandoned);
  // Named, not temporary: a temporary in a co_await expression is destroyed twice by g++ 12.
  auto job = [tool, parameters, abandoned] {
    return run_builtin_tool(tool, parameters, abandoned.get());
  };
  co_return co_await async::spawn_blocking(std::move(job));
}

// The callback, then the built-in tools; none when neither handles the tool. A file written or
// edited by a built-in tool drops the cached results of the file-reading tools, before the write
// (an abandoned write may still land) and after it, so a read after the write in the same
// proposal sees the new contents.
async::Task<std::optional<Outcome>> run_handler(const Runtime& runtime, const ir::Action& action,
                                                const json::Value& parameters, AttemptLimit limit) {
  const std::string& tool = *action.tool;
  // The callback comes before the built-in tools, so it can take over a built-in name.
  if (auto callback = co_await current_callback(runtime)) {
    const ToolCallOrigin origin{served_with(*runtime, action.id),
                                limit == AttemptLimit::can_end_a_wait};
    Outcome outcome = co_await callback->call(tool, parameters, origin);
    if (outcome.ok() || !outcome.error().starts_with(kDeclinePrefix)) co_return outcome;
  }
  // An empty result, unlike an error, tells `tool_call` that nothing handles this tool.
  if (!is_builtin_tool(tool)) co_return std::nullopt;
  const bool changes_files = builtin_tool_changes_files(tool);
  if (changes_files) co_await runtime->cache->remove_tools(builtin_file_reading_tools());
  std::optional<Outcome> outcome = co_await run_builtin(tool, action.parameters, limit);
  // A read running beside the write may have cached the old contents since the first removal, so
  // they are dropped again.
  if (outcome && outcome->ok() && changes_files)
    co_await runtime->cache->remove_tools(builtin_file_reading_tools());
  co_return outcome;
}

async::Task<Outcome> tool_call(const Runtime& runtime, const ir::Action& action,
                               AttemptLimit limit) {
  if (!action.tool) co_return Err("tool_call has no tool");
  const std::string& tool = *action.tool;
  json::Value parameters = parameters_object(action.parameters);
  // Comes before the rate limiter, so a cached answer neither waits nor uses up a turn.
  if (auto cached = co_await runtime->cache->get(tool, parameters)) co_return std::move(*cached);
  co_await runtime->rate_limiter->acquire(tool);
  // Returns ahead of the `put` below, so the report is not stored in the cache here.
  if (tool == "memory.consolidate") co_return co_await consolidate_memory(runtime);

  std::optional<Outcome> outcome;
  // Without an inference engine these names go to the callback like any other tool.
  if (runtime->inference && is_inference_tool(tool)) {
    outcome = co_await run_inference(runtime, tool, parameters);
  } else {
    outcome = co_await run_handler(runtime, action, parameters, limit);
  }
  if (!outcome) co_return Err("no handler for tool '" + core::quoted_input(tool) + "'");
  // Errors are not stored, so a call that failed is tried afresh the next time.
  if (outcome->ok()) co_await runtime->cache->put(tool, parameters, outcome->value());
  co_return std::move(*outcome);
}

}  // namespace

// `limit` matters to tool calls alone: the three state actions finish without suspending, so there
// is no wait for it to end.
async::Task<Result<json::Value>> dispatch_action(const Runtime& runtime, const ir::Action& action,
                                                 AttemptLimit limit) {
  switch (action.type) {
    case ir::ActionType::state_write:
      co_return state_write(runtime, action);
    case ir::ActionType::state_read:
      co_return state_read(runtime, action);
    case ir::ActionType::assertion:
      co_return assertion(runtime, action);
    case ir::ActionType::tool_call:
      break;
  }
  co_return co_await tool_call(runtime, action, limit);
}

}  // namespace kel::engine
