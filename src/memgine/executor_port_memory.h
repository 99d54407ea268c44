// MemgineMemory: the executor's memory engine (engine::MemoryEngine) over a
// Memgine, so the "memory.consolidate" action, the memory context of "infer"
// and the learning hooks reach the real engine. Attach the one that
// `executor_port_memory` makes with `EngineAttachments::memory`; the engine
// holds AttachedMemory's lock around every call, which is the Memgine's
// one-caller-at-a-time hold (kept across the model calls of consolidation,
// distillation and evolution).
//
// The memory context is built in Full mode with the default budget after the
// queued nodes are embedded (when the Memgine has a model handle).
#pragma once

#include <memory>

#include "engine/engine_attachments.h"
#include "memgine/memgine.h"

namespace kel::memgine {

class MemgineMemory final : public engine::MemoryEngine {
 public:
  explicit MemgineMemory(Memgine memgine) : memgine_(std::move(memgine)) {}

  async::Task<formats::ConsolidationReport> consolidate() override;
  async::Task<std::string> grounding_context(std::string prompt) override;
  async::Task<std::vector<formats::DistilledSkill>> distill_skills(
      const std::vector<formats::TraceEvent>& events) override;
  void ingest_distilled_skills(const std::vector<formats::DistilledSkill>& skills) override;
  std::vector<std::string> domains_needing_evolution(double threshold) override;
  async::Task<std::vector<formats::DistilledSkill>> evolve_skills(
      const std::vector<formats::TraceEvent>& failures, const std::string& domain) override;
  double evolution_threshold() const override;

  // Only under the AttachedMemory lock once the memory is attached.
  Memgine& memgine() { return memgine_; }

 private:
  Memgine memgine_;
};

std::shared_ptr<MemgineMemory> executor_port_memory(Memgine memgine);

}  // namespace kel::memgine
