/*
 * Carries a generation request from model choice to a recorded result. `generate` wraps
 * `generate_tracked` in a span; that one starts the clock and asks for a decision when none was
 * given, and `generate_with_decision` opens the trace and walks the attempts. Each attempt
 * resolves its name again, runs on the remote backend or the local slot, and ends in
 * `finish_success` or `record_failed_attempt`. One working copy of the request and one
 * `AttemptRecord` serve the whole walk.
 */
#include "inference/engine/generate_road.h"

#include <algorithm>
#include <variant>

#include "core/time.h"
#include "core/trace.h"
#include "core/unicode.h"
#include "inference/engine/attempt_records.h"
#include "inference/engine/generation_slot.h"
#include "inference/engine/request_helpers.h"
#include "inference/engine/stats_autosave.h"
#include "inference/routing/task_complexity.h"

namespace kel::inference {

namespace {

using formats::GenerateRequest;
using formats::ModelSchema;
using remote::ProtocolReply;
using Attempt = Result<ProtocolReply, InferenceError>;

constexpr std::string_view kTarget = "kel_inference";
constexpr std::uint64_t kAutoThinkingBudget = 8000;

// False for an empty list, which the callers read differently: for temperature an empty list means
// accepted, for extended thinking it means unsupported.
bool declares(const ModelSchema& schema, formats::SupportedParam param) {
  return std::ranges::find(schema.supported_params, param) != schema.supported_params.end();
}

// Builds a decision without the router. An unregistered name is not an error here: it gets context
// length 0, and the attempt itself succeeds or fails later. The fallbacks stay empty, so an
// explicit model is tried once.
RoutingDecision explicit_decision(const UnifiedRegistry& registry, const std::string& name,
                                  std::string_view prompt, std::uint64_t estimate) {
  RoutingDecision decision;
  const ModelSchema* schema = find_registered_model(registry, name);
  decision.context_length = schema != nullptr ? schema->context_length : 0;
  decision.model_id = name;
  decision.model_name = name;
  decision.task = formats::InferenceTaskKind::generate;
  decision.complexity = classify_task_complexity(prompt);
  decision.reason = "explicit model";
  decision.strategy = formats::RoutingStrategy::explicit_choice;
  decision.predicted_quality = 0.5;
  // A length of 0 means unknown and switches the check off. With a context of 8192, an estimate of
  // 8192 still fits and 8193 asks for compaction.
  decision.needs_compaction = decision.context_length != 0 && estimate > decision.context_length;
  return decision;
}

}  // namespace

async::Task<RoutingDecision> choose_generate_decision(const EngineHandle& engine,
                                                      const GenerateRequest& request) {
  const std::uint64_t estimate = estimate_prompt_tokens(request);
  // The guard lives until the decision is built, because the router reads the tracker while it
  // scores. The explicit path waits for the lock as well, though it reads no statistics.
  auto reading = co_await engine->outcomes->lock.read();
  std::optional<std::string> chosen = request.model;
  if (!chosen) chosen = engine->config.preferred_generation_model;
  if (chosen) co_return explicit_decision(engine->registry, *chosen, request.prompt, estimate);
  co_return adaptive_route_with_options(engine->router, request.prompt, engine->registry,
                                        engine->outcomes->tracker, request.tools.has_value(),
                                        request_has_image_input(request), estimate,
                                        request.params.workload);
}

namespace {

// The first tool whose "function"."name" is a string decides whether it is the done tool.
bool has_done_tool(const GenerateRequest& request) {
  if (!request.tools) return false;
  for (const json::Value& tool : *request.tools) {
    if (!tool.is_object()) continue;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    auto name = function->find("name");
    // A tool with another name does not end the search: for "search" followed by "done" the second
    // one gives true. Malformed entries are skipped in the same way.
    if (name != function->end() && name->is_string() && *name == "done") return true;
  }
  return false;
}

remote::RemoteRequest remote_request_for(const ModelSchema& schema,
                                         const GenerateRequest& request) {
  remote::RemoteRequest out;
  out.prompt = request.prompt;
  out.system = request.context;
  // The notice is added even when the request has no context; the system text is then the notice
  // alone.
  if (has_done_tool(request))
    out.system = request.context.value_or("") + std::string(kDoneToolNotice);
  out.tools = request.tools;
  out.images = request.images;
  out.messages = request.messages;
  // A model that lists no parameters is taken to accept temperature. One that lists some without
  // it gets -1.0 in place of the request's value.
  const bool takes_temperature =
      schema.supported_params.empty() || declares(schema, formats::SupportedParam::temperature);
  out.temperature = takes_temperature ? request.params.temperature : -1.0;
  out.max_tokens = request.params.max_tokens;
  out.budget_tokens = request.params.budget_tokens;
  out.cache_control = request.cache_control;
  return out;
}

async::Task<Attempt> local_attempt(const EngineHandle& engine, const std::string& model_used,
                                   const GenerateRequest& request) {
  if (auto ready = co_await ensure_local_generation_backend(engine, model_used); !ready) {
    co_return Err(ready.error());
  }
  auto text = co_await generate_on_loaded_model(engine, request);
  if (!text) co_return Err(text.error());
  // Only the text is filled in. With usage left unset, `finish_success` falls back to counted
  // tokens for local answers.
  ProtocolReply reply;
  reply.text = std::move(*text);
  co_return reply;
}

// One attempt on `attempt` (an id or name); `model_used` is set to the answering model's name.
async::Task<Attempt> run_attempt(const EngineHandle& engine, const std::string& attempt,
                                 const GenerateRequest& request, std::string& model_used) {
  const ModelSchema* found = find_registered_model(engine->registry, attempt);
  // Set before either backend runs, so a failed attempt can be reported by name too. An
  // unregistered text is kept as it stands and goes to the local slot.
  model_used = found != nullptr ? found->name : attempt;
  if (found == nullptr || !runs_remotely(*found))
    co_return co_await local_attempt(engine, model_used, request);
  const ModelSchema schema = *found;
  co_return co_await engine->remote->execute_request(schema, remote_request_for(schema, request));
}

// The failed attempt's warning and records; the local slot is emptied after every failure.
async::Task<void> record_failed_attempt(const EngineHandle& engine, const AttemptRecord& record,
                                        const std::string& model_used,
                                        const std::vector<std::string>& attempts,
                                        const InferenceError& error) {
  const std::string text = error.display();
  const auto first = std::ranges::find(attempts, record.model) - attempts.begin();
  // `record.model` must be one of `attempts`, or the subtraction would wrap below zero. With three
  // different attempts, a failure of the second gives 3 - 1 - 1 = 1.
  const std::uint64_t remaining = attempts.size() - static_cast<std::size_t>(first) - 1;
  core::trace_event(core::TraceLevel::warn, kTarget,
                    "model failed, trying next fallback immediately",
                    {{"model", model_used}, {"error", text}, {"remaining", remaining}});
  co_await record_attempt_failure(engine, record, text);
  // A filled slot answers whatever name is asked for, so without this the next local fallback
  // would be answered by the model that has just failed.
  co_await empty_generation_slot(engine);
}

void announce_decision(const RoutingDecision& decision, std::uint64_t estimate,
                       const std::string& trace_id) {
  // This only reports: the prompt goes on to the model at its full length.
  if (decision.needs_compaction) {
    core::trace_event(core::TraceLevel::info, kTarget,
                      "prompt exceeds model context window \u2014 compaction or truncation needed",
                      {{"model", decision.model_name},
                       {"prompt_tokens", estimate},
                       {"context_window", decision.context_length}});
  }
  core::trace_event(core::TraceLevel::debug, kTarget, "adaptive-routed generate request",
                    {{"model", decision.model_name},
                     {"strategy", routing_strategy_display_name(decision.strategy)},
                     {"reason", decision.reason},
                     {"trace", trace_id}});
}

// Sets the automatic thinking budget on the working copy when the decision calls for it.
void enable_auto_thinking(const UnifiedRegistry& registry, const RoutingDecision& decision,
                          GenerateRequest& request) {
  // A budget set by the caller wins. The automatic one needs both a complex task and a model that
  // declares extended thinking, and it stays on the working copy, so the fallbacks run with it as
  // well.
  if (request.params.budget_tokens != 0) return;
  if (decision.complexity != formats::TaskComplexity::complex) return;
  const ModelSchema* schema = get_model_by_id(registry, decision.model_id);
  if (schema == nullptr || !declares(*schema, formats::SupportedParam::extended_thinking)) return;
  request.params.budget_tokens = kAutoThinkingBudget;
  core::trace_event(core::TraceLevel::info, kTarget,
                    "auto-enabled extended thinking for complex task",
                    {{"model", decision.model_name}, {"budget", kAutoThinkingBudget}});
}

// The answering attempt is recorded with its own latency (from `attempt_started`); the result
// carries the whole call's.
async::Task<GenerateResult> finish_success(const EngineHandle& engine, const AttemptRecord& record,
                                           const GenerateRequest& request, std::string model_used,
                                           ProtocolReply reply,
                                           std::chrono::steady_clock::time_point started,
                                           std::chrono::steady_clock::time_point attempt_started) {
  GenerateResult result;
  // Taken before the recording and the autosave, so their time is not counted. If a first attempt
  // fails after 300 ms and a fallback then answers in 200 ms, the result says about 500 and the
  // fallback's record about 200.
  result.latency_ms = core::elapsed_whole_ms(started, std::chrono::steady_clock::now());
  // The provider's own counts are preferred. Without them the completion count is the number of
  // words separated by white space, so "yes it is" counts as 3.
  const AttemptTokens tokens =
      reply.usage ? AttemptTokens{reply.usage->prompt_tokens, reply.usage->completion_tokens}
                  : counted_tokens(request, core::count_white_space_words(reply.text));
  result.trace_id = co_await record_attempt_success(
      engine, record, core::elapsed_whole_ms(attempt_started, std::chrono::steady_clock::now()),
      tokens);
  co_await autosave_inference_stats(engine);
  // Must come before the next line, which moves the text out of the reply.
  result.grounding = parse_grounding_boxes(reply.text);
  result.text = std::move(reply.text);
  result.tool_calls = std::move(reply.tool_calls);
  result.usage = reply.usage;
  result.model_used = std::move(model_used);
  co_return result;
}

// The answer's model, latency and (when the answer carried usage) token counts.
void record_success(core::TraceSpan& span, const GenerateResult& result) {
  if (result.usage) {
    span.record({{"model", result.model_used},
                 {"prompt_tokens", result.usage->prompt_tokens},
                 {"completion_tokens", result.usage->completion_tokens},
                 {"latency_ms", result.latency_ms}});
  } else {
    span.record({{"model", result.model_used}, {"latency_ms", result.latency_ms}});
  }
}

}  // namespace

// The id is tried first, so a text that is one model's id and another's name finds the former. The
// pointer refers into the registry and is not owned by the caller.
const ModelSchema* find_registered_model(const UnifiedRegistry& registry, std::string_view text) {
  const ModelSchema* schema = get_model_by_id(registry, text);
  return schema != nullptr ? schema : find_model_by_name(registry, text);
}

// A vllm_mlx model counts as a local kind when choosing by capability, yet it is reached through
// the remote backend here. A source kind not listed runs in the local slot.
bool runs_remotely(const ModelSchema& schema) {
  return std::holds_alternative<formats::RemoteApiSource>(schema.source) ||
         std::holds_alternative<formats::VllmMlxSource>(schema.source) ||
         std::holds_alternative<formats::ProprietarySource>(schema.source);
}

async::Task<GenerateOutcome> generate_with_decision(EngineHandle engine, GenerateRequest request,
                                                    RoutingDecision decision,
                                                    std::chrono::steady_clock::time_point started) {
  // The reason "fallback" matters from the second attempt on: the first one already has the trace
  // opened below with the decision's own reason.
  AttemptRecord record{decision.model_id, decision.task, "fallback", std::nullopt};
  {
    // The lock covers only the opening of the trace. Holding it during the attempts would block
    // other calls from choosing a model, since they read under the same lock.
    auto writing = co_await engine->outcomes->lock.write();
    record.trace = outcome_tracker_record_start(engine->outcomes->tracker, decision.model_id,
                                                decision.task, decision.reason);
  }
  announce_decision(decision, estimate_prompt_tokens(request), *record.trace);
  enable_auto_thinking(engine->registry, decision, request);
  // The chosen model is put in first, so the list is never empty and `last_error` is set whenever
  // the loop runs out.
  std::vector<std::string> attempts{decision.model_id};
  attempts.insert(attempts.end(), decision.fallbacks.begin(), decision.fallbacks.end());
  std::optional<InferenceError> last_error;
  // The first attempt counts from the start of the call, so its latency includes the model choice
  // when `generate_tracked` made it.
  auto attempt_started = started;
  for (const std::string& attempt : attempts) {
    record.model = attempt;
    std::string model_used;
    Attempt answer = co_await run_attempt(engine, attempt, request, model_used);
    if (answer) {
      co_return co_await finish_success(engine, record, request, std::move(model_used),
                                        std::move(*answer), started, attempt_started);
    }
    co_await record_failed_attempt(engine, record, model_used, attempts, answer.error());
    last_error = answer.error();
    record.trace.reset();  // each fallback opens its own when it ends
    attempt_started = std::chrono::steady_clock::now();
  }
  // Reached only when every attempt has failed; the success path saves inside `finish_success`, so
  // each call saves once.
  co_await autosave_inference_stats(engine);
  co_return Err(std::move(*last_error));
}

async::Task<GenerateOutcome> generate_tracked(EngineHandle engine, GenerateRequest request,
                                              std::optional<RoutingDecision> decision) {
  // Read before the choice, so routing and the wait for the tracker's lock count toward the
  // latency.
  const auto started = std::chrono::steady_clock::now();
  // The choice borrows the request and must be finished before the next statement moves it away.
  if (!decision) decision = co_await choose_generate_decision(engine, request);
  co_return co_await generate_with_decision(std::move(engine), std::move(request),
                                            std::move(*decision), started);
}

async::Task<GenerateOutcome> generate(EngineHandle engine, GenerateRequest request,
                                      std::optional<RoutingDecision> decision) {
  // The span lives in this coroutine's frame and so covers the whole call. `max_tokens` is read
  // here because the request is moved out just below.
  core::TraceSpan span(core::TraceLevel::info, kTarget, "inference.generate",
                       {{"max_tokens", request.params.max_tokens}});
  GenerateOutcome outcome =
      co_await generate_tracked(std::move(engine), std::move(request), std::move(decision));
  // A failed call leaves the span with its starting field only.
  if (outcome) record_success(span, *outcome);
  co_return outcome;
}

// Takes the same path as `generate`, with the same records and fallbacks, but keeps only the text.
// Tool calls are dropped, so an answer made of nothing else comes back as whatever text went with
// it, possibly none.
async::Task<Result<std::string, InferenceError>> generate_text(
    EngineHandle engine, GenerateRequest request, std::optional<RoutingDecision> decision) {
  auto result = co_await generate(std::move(engine), std::move(request), std::move(decision));
  if (!result) co_return Err(result.error());
  co_return std::move(result->text);
}

}  // namespace kel::inference
