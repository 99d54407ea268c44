/*
 * Forwards the executor's memory calls to the Memgine that the object owns, adding no state or
 * locking of its own; the asynchronous ones await the engine's task and pass on its result.
 */
#include "memgine/executor_port_memory.h"

namespace kel::memgine {

async::Task<formats::ConsolidationReport> MemgineMemory::consolidate() {
  co_return co_await memgine_.consolidate();
}

async::Task<std::string> MemgineMemory::grounding_context(std::string prompt) {
  co_return co_await memgine_.build_grounding_context_async(std::move(prompt), std::nullopt);
}

// The events are a reference inside a coroutine and are not copied into it, so the caller must
// keep them alive until the task has finished.
async::Task<std::vector<formats::DistilledSkill>> MemgineMemory::distill_skills(
    const std::vector<formats::TraceEvent>& events) {
  co_return co_await memgine_.distill_skills(events);
}

void MemgineMemory::ingest_distilled_skills(const std::vector<formats::DistilledSkill>& skills) {
  memgine_.ingest_distilled_skills(skills);
}

std::vector<std::string> MemgineMemory::domains_needing_evolution(double threshold) {
  return memgine_.domains_needing_evolution(threshold);
}

async::Task<std::vector<formats::DistilledSkill>> MemgineMemory::evolve_skills(
    const std::vector<formats::TraceEvent>& failures, const std::string& domain) {
  co_return co_await memgine_.evolve_skills(failures, domain);
}

double MemgineMemory::evolution_threshold() const {
  return memgine_.config.evolution_threshold;
}

// Moves the engine in, so the caller reaches it afterwards through `memgine()`.
std::shared_ptr<MemgineMemory> executor_port_memory(Memgine memgine) {
  return std::make_shared<MemgineMemory>(std::move(memgine));
}

}  // namespace kel::memgine
