// Candidate scoring and Thompson sampling.
//
// A candidate's score blends a quality estimate (a size-based prior, sharpened by the model's
// outcome profile once it has calls), a latency score and a cost score with weights that
// depend on the workload, plus bonuses for models that run on this machine. The choice among
// the scored candidates draws one Beta sample per candidate, with the score as the prior mean
// and the recorded successes and failures as evidence, and takes the largest.
//
// Randomness comes from a source of uniform 64-bit values: by default a per-thread generator
// seeded from the system; tests and replaying tools pass their own (`SplitMix64`). Scoring
// only reads; everything here may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/inference_request.h"
#include "formats/inference_result.h"
#include "formats/model_schema.h"
#include "inference/routing/outcome_tracker.h"
#include "inference/routing/routing_config.h"

namespace kel::inference {

using RandomSource64 = std::function<std::uint64_t()>;

// Models as routing passes them around: pointers into the registry, which outlives the call.
using ModelRefs = std::vector<const formats::ModelSchema*>;

// A per-thread generator seeded from the operating system.
std::uint64_t thread_random_u64();

// The splitmix64 sequence from a seed: a fixed, easily re-implemented source for replay.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t operator()();

 private:
  std::uint64_t state_;
};

struct ScoredCandidate {
  std::string model_id;
  double score = 0;
};

struct ThompsonChoice {
  std::string model_id;  // empty only for an empty list
  formats::RoutingStrategy strategy = formats::RoutingStrategy::schema_based;
};

// Local, mlx and vllm_mlx models run on this machine.
bool is_local_run(const formats::ModelSchema& model);

// 0.4 below 1000 MB, 0.5 below 2000, 0.6 below 3000, 0.7 below 6000, 0.75 above; 0.5 unknown.
double size_quality_prior(const formats::ModelSchema& model);

double score_candidate(const AdaptiveRouter& router, const formats::ModelSchema& model,
                       formats::InferenceTaskKind task, const OutcomeTracker& tracker,
                       formats::RoutingWorkload workload);

// Score plus the context bonus: up to +0.1 for room to spare, −0.15 for a window smaller
// than the prompt, nothing without an estimate or a known window.
double context_fit_bonus(std::uint64_t context_length, std::uint64_t prompt_tokens);

std::vector<ScoredCandidate> score_candidates(const AdaptiveRouter& router, const ModelRefs& models,
                                              formats::InferenceTaskKind task,
                                              const OutcomeTracker& tracker,
                                              formats::RoutingWorkload workload,
                                              std::uint64_t prompt_tokens);

// Over a list sorted by score; ties go to the earlier entry.
ThompsonChoice thompson_select(const AdaptiveRouter& router,
                               const std::vector<ScoredCandidate>& sorted,
                               const OutcomeTracker& tracker,
                               const RandomSource64& random = thread_random_u64);

// One Gamma(shape, 1) draw (Marsaglia–Tsang, Box–Muller normal deviates).
double sample_gamma(const RandomSource64& random, double shape);

}  // namespace kel::inference
