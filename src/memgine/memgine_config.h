// MemgineConfig: the fixed settings of one memory engine, with their
// defaults, and the check that every engine construction applies.
//
// `validate` fails when the four layer fractions (summed as
// ((knowledge + identity) + conversation) + environment) differ from 1.0 by
// more than 0.01, then when the soft threshold is not below the hard one.
// Both are plain floating-point comparisons, so NaN passes them. No other
// field is checked.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace kel::memgine {

struct MemgineConfig {
  double soft_threshold = 0.7;
  double hard_threshold = 0.95;
  std::uint64_t default_budget = 8000;
  double identity_fraction = 0.05;
  double knowledge_fraction = 0.5;
  double conversation_fraction = 0.3;
  double environment_fraction = 0.15;
  std::uint64_t max_environment_items = 5;
  std::uint64_t max_context_skills = 6;
  double evolution_threshold = 0.6;
  double code_token_factor = 1.5;
  double structured_token_factor = 0.8;
  std::uint64_t recent_turns_kept = 6;
  std::uint64_t max_chunk_size = 8;
  std::uint64_t window_reserve = 4096;
  double window_share = 0.4;
};

Status validate(const MemgineConfig& config);

}  // namespace kel::memgine
