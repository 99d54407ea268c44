// Context building: the memory of one engine as a Markdown prompt context
// for a query, sized by a token budget taken from the model's window.
//
// Sections, in order and only when they have content: identity, active
// constraints, general strategies and task skills (Full), current facts with
// dependency, change and recalculation marks, outdated facts (Full), recent
// conversation, environment, known unknowns (Full); joined by blank lines.
// Only current facts and recent conversation are limited by tokens; the best
// (Full) or newest (Fast) fact is always listed. Full mode ranks a fact by the
// largest of its retrieval score, its graph score and its word overlap with
// the query (context_fact_score, with its path and usage terms), so facts
// that share only common words with the query do not crowd out the one
// that retrieval ranks first. Every fact listed by
// `build_context` is remembered in `context_included` and not listed again
// until the memory is cleared, for callers that keep earlier contexts in
// their prompt; a grounding context (one request, no history) neither reads
// nor adds to that set. Fast mode does no skill lookup, retrieval or graph
// scoring.
#pragma once

#include <cstdint>
#include <optional>

#include "memgine/memgine.h"

namespace kel::memgine {

struct ContextBudget {
  std::uint64_t total = 0;
  std::uint64_t knowledge = 0;
  std::uint64_t conversation = 0;
};

ContextBudget context_budget(const MemgineConfig& config, std::optional<std::uint64_t> window);
// A total budget split into its knowledge and conversation shares.
ContextBudget split_budget(const MemgineConfig& config, std::uint64_t total);

// A fact's token estimate: estimate_tokens divided by its content type's factor, truncated.
std::uint64_t fact_token_estimate(const MemgineConfig& config, const MemoryNode& node);

}  // namespace kel::memgine
