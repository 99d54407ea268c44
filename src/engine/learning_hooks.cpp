/*
 * Turns one finished run's results into trace events and passes them through the memory engine in
 * two stages, distilling skills and then evolving the weak domains. The second stage is reached
 * only when the first yields a skill. The event log is locked only after distillation, so that
 * wait does not hold up others who append to the log.
 */
#include "engine/learning_hooks.h"

#include "engine/trace_events.h"

namespace kel::engine {

namespace {

// Kinds are compared as text, so these two names must match what trace_event_of writes, or
// evolution gets no input.
std::vector<formats::TraceEvent> failures_of(const std::vector<formats::TraceEvent>& events) {
  std::vector<formats::TraceEvent> failures;
  for (const auto& e : events) {
    if (e.kind == "action_rejected" || e.kind == "action_failed") failures.push_back(e);
  }
  return failures;
}

}  // namespace

std::vector<formats::TraceEvent> learning_trace_events(
    const std::vector<formats::ActionResult>& results, const ir::ActionProposal& proposal) {
  std::vector<formats::TraceEvent> events;
  events.reserve(results.size());
  for (const auto& result : results) {
    formats::TraceEvent event = trace_event_of(result, proposal);
    if (result.output) event.data["output"] = *result.output;
    events.push_back(std::move(event));
  }
  return events;
}

async::Task<void> run_learning_hooks(const Runtime& runtime, const ir::ActionProposal& proposal,
                                     const std::vector<formats::ActionResult>& results) {
  if (!runtime->memory) co_return;
  const auto events = learning_trace_events(results, proposal);
  auto memory_guard = co_await runtime->memory->lock.lock();
  MemoryEngine& memory = *runtime->memory->engine;
  const auto skills = co_await memory.distill_skills(events);
  if (skills.empty()) co_return;
  // Comes before the domains are asked for below, so that the engine answers with the new skills
  // already handed to it.
  memory.ingest_distilled_skills(skills);

  json::Value names = json::Value::array();
  for (const auto& skill : skills) names.push_back(skill.name);
  auto log_guard = co_await runtime->event_log->lock.lock();
  auto& log = runtime->event_log->value;
  log.append(eventlog::EventKind::skill_distilled, std::nullopt, proposal.id,
             {{"skills_count", skills.size()}, {"skill_names", std::move(names)}});
  const auto failures = failures_of(events);
  for (const std::string& domain : memory.domains_needing_evolution(memory.evolution_threshold())) {
    // Evolution works from this run's failures, so a run without them changes no domain, even one
    // the engine lists.
    if (failures.empty()) continue;
    const auto evolved = co_await memory.evolve_skills(failures, domain);
    if (evolved.empty()) continue;
    log.append(eventlog::EventKind::evolution_triggered, std::nullopt, proposal.id,
               {{"domain", domain}, {"new_skills", evolved.size()}});
  }
}

}  // namespace kel::engine
