// The memory methods of KelRuntime that involve a model or the task runtime:
// the consolidation pass, skill distillation, evolution and repair, and
// generation grounded in the memory context.
//
// Lock order: the interpreter lock, then the memory engine's guard, which is
// never held while the interpreter lock is released. `consolidate` keeps both
// for its whole pass (the runtime's engine has no model handle, so the pass
// uses its model-free fallbacks). Distillation and evolution run on a scratch
// engine that holds the runtime's inference engine, with both locks released;
// evolution first copies the domain's current skills into it and afterwards
// stores the returned skills in the runtime's memory and resets the domain's
// counters there. Repair stores nothing. Grounded generation chooses the model
// first (with the lock released), then builds the memory context for that
// model's window under both locks, then generates with that choice.
#include "core/json/writer.h"
#include "formats/consolidation_report.h"
#include "inference/engine/generate_road.h"
#include "inference/remote/prompt_truncation.h"
#include "memgine/inference_engine_handle.h"
#include "memgine/skill_learning.h"
#include "python/blocking_entry.h"
#include "python/errors.h"
#include "python/inference_calls.h"
#include "python/kel_runtime_type.h"
#include "python/method_bodies.h"
#include "python/result_conversion.h"

namespace kel::python {

namespace {

std::vector<formats::TraceEvent> trace_events(const std::string& text) {
  auto events = formats::parse_trace_events_json(text);
  if (!events) raise_error(PyExc_ValueError, events.error().display());
  return std::move(events).value();
}

memgine::Memgine scratch_engine(KelRuntimeState& runtime) {
  return memgine::with_inference_engine(memgine::memgine_new(),
                                        memgine::inference_engine_handle(engine_of(runtime)));
}

// The request of infer with the memory context of the prompt, sized for the model that will
// answer it: the model is chosen first, and the context gets what that model's window leaves
// beside the whole prompt and the answer's max_tokens.
struct GroundedRequest {
  formats::GenerateRequest request;
  inference::RoutingDecision decision;
};

GroundedRequest grounded_request(KelRuntimeState& runtime, const inference::EngineHandle& engine,
                                 formats::GenerateRequest asked) {
  GroundedRequest grounded{std::move(asked), {}};
  formats::GenerateRequest& request = grounded.request;
  grounded.decision = run_blocking(inference::choose_generate_decision(engine, request));
  std::optional<std::uint64_t> room;
  if (const std::uint64_t window = grounded.decision.context_length; window != 0)
    room = inference::remote::system_room_tokens(request.prompt, request.tools,
                                                 request.params.max_tokens, window);
  auto memory = runtime.memgine.lock();
  std::string context = memory->build_grounding_context(request.prompt, room);
  if (!context.empty()) request.context = std::move(context);
  return grounded;
}

}  // namespace

PyObject* consolidate_method(KelRuntimeState& runtime) {
  auto memory = runtime.memgine.lock();
  formats::ConsolidationReport report = run_blocking_keeping_lock(memory->consolidate());
  return text_result(formats::write_consolidation_report_json(report));
}

PyObject* distill_skills_method(KelRuntimeState& runtime, std::string events_json) {
  std::vector<formats::TraceEvent> events = trace_events(events_json);
  memgine::Memgine scratch = scratch_engine(runtime);
  auto skills = run_blocking(scratch.distill_skills(std::move(events)));
  return text_result(json::write_compact(skills));
}

PyObject* evolve_skills_method(KelRuntimeState& runtime, std::string events_json,
                               std::string domain) {
  std::vector<formats::TraceEvent> events = trace_events(events_json);
  memgine::Memgine scratch = scratch_engine(runtime);
  {
    auto memory = runtime.memgine.lock();
    memgine::copy_domain_skills(*memory, scratch, domain);
  }
  auto skills = run_blocking(scratch.evolve_skills(std::move(events), domain));
  if (!skills.empty()) {
    auto memory = runtime.memgine.lock();
    memory->ingest_distilled_skills(skills);
    memory->mark_domain_evolved(domain);
  }
  return text_result(json::write_compact(skills));
}

PyObject* repair_skill_method(KelRuntimeState& runtime, std::string skill_name) {
  inference::EngineHandle engine = engine_of(runtime);
  std::optional<std::string> prompt;
  {
    auto memory = runtime.memgine.lock();
    prompt = memgine::repair_prompt(*memory, skill_name);
  }
  if (!prompt) return none_result();
  auto code = run_blocking(inference::generate_text(
      std::move(engine),
      memgine::memory_generation_request(std::move(*prompt), memgine::kSkillTemperature)));
  return code ? text_result(*code) : none_result();
}

PyObject* infer_with_context_method(KelRuntimeState& runtime, std::string prompt,
                                    std::optional<std::string> model,
                                    std::optional<std::uint64_t> max_tokens) {
  inference::EngineHandle engine = engine_of(runtime);
  GroundedRequest grounded = grounded_request(
      runtime, engine, generate_request(std::move(prompt), std::move(model), max_tokens));
  return infer_text(std::move(engine), std::move(grounded.request), std::move(grounded.decision));
}

PyObject* infer_with_context_tracked_method(KelRuntimeState& runtime, std::string prompt,
                                            std::optional<std::string> model,
                                            std::optional<std::uint64_t> max_tokens) {
  inference::EngineHandle engine = engine_of(runtime);
  GroundedRequest grounded = grounded_request(
      runtime, engine, generate_request(std::move(prompt), std::move(model), max_tokens));
  return infer_tracked_text(std::move(engine), std::move(grounded.request),
                            std::move(grounded.decision));
}

}  // namespace kel::python
