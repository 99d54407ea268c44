/*
 * Gives each candidate a score and then draws one winner at random, weighted by those scores.
 * Catalogue figures supply the first estimate, the tracker's profile blends into or replaces it,
 * and the workload's weights combine the result with cost and bonuses. thompson_select turns each
 * score into the prior of a Beta distribution, adds the recorded successes and failures, and
 * samples it through two Gamma draws, so a lower-scored model can still win. The tracker and the
 * models must not change during these calls.
 */
#include "inference/routing/candidate_scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <variant>

namespace kel::inference {
namespace {

using formats::ModelSchema;
using formats::RoutingStrategy;
using formats::RoutingWorkload;

// In every row the quality, latency and cost weights sum to 1, so estimates within 0 to 1 give a
// base score within 0 to 1. The local bonus comes on top of that.
struct WorkloadWeights {
  double quality;
  double latency;
  double cost;
  double local_bonus;
};

WorkloadWeights weights_for(RoutingWorkload workload) {
  switch (workload) {
    case RoutingWorkload::batch:
      return {0.6, 0.15, 0.25, 0.08};
    case RoutingWorkload::background:
      return {0.65, 0.05, 0.3, 0.15};
    // Interactive requests land here, with latency weighted almost as much as quality.
    default:
      return {0.45, 0.4, 0.15, 0.0};
  }
}

double clamp01(double value) {
  return std::clamp(value, 0.0, 1.0);
}

// 1 for an instant answer, 0 from ten seconds on.
double latency_score_ms(double latency_ms) {
  return clamp01(1 - latency_ms / 10000);
}

bool has_tag(const ModelSchema& model, std::string_view tag) {
  return std::find(model.tags.begin(), model.tags.end(), tag) != model.tags.end();
}

// Local models are judged by generation speed, others by median latency. At 50 tokens per second,
// 200 tokens take 4000 ms, which scores 0.6. With the "moe" tag the rate is halved for an MLX
// source (8000 ms, 0.2) and cut to a tenth for other local sources (40000 ms, 0).
double catalogue_latency_score(const ModelSchema& model) {
  if (!is_local_run(model)) {
    if (!model.performance.latency_p50_ms) return 0.3;
    return latency_score_ms(static_cast<double>(*model.performance.latency_p50_ms));
  }
  if (!model.performance.tokens_per_second) return 0.5;
  double rate = *model.performance.tokens_per_second;
  if (has_tag(model, "moe")) {
    rate *= std::holds_alternative<formats::MlxSource>(model.source) ? 0.5 : 0.1;
  }
  // Written as a negation so that NaN is caught along with zero and negative rates before the
  // division.
  if (!(rate > 0)) return 0.0;
  return latency_score_ms(200 / rate * 1000);  // the time of a 200-token answer
}

// Local models and models without a listed price get the full score. A price of 15 per million
// output tokens scores 0.85, and 100 or more scores 0.
double cost_score(const ModelSchema& model) {
  if (is_local_run(model) || !model.cost.output_per_mtok) return 1.0;
  return clamp01(1 - *model.cost.output_per_mtok / 100);
}

struct QualityAndLatency {
  double quality;
  double latency;
};

// Blends the catalogue's estimates with what the model's profile has observed.
QualityAndLatency blend_profile(const ModelProfile& profile, const TaskStats* task_stats,
                                std::uint64_t min_calls, QualityAndLatency prior) {
  const std::uint64_t n = profile.total_calls;
  double observed_ms = 0;
  // The task's own latency is preferred when the task has calls or a seeded figure; otherwise the
  // average over all of the model's calls is used.
  if (task_stats && (task_stats->calls != 0 || task_stats->avg_latency_ms > 0)) {
    observed_ms = task_stats->avg_latency_ms;
  } else if (n > 0) {
    observed_ms = static_cast<double>(profile.total_latency_ms) / static_cast<double>(n);
  }
  const double profile_quality = task_stats ? task_stats->ema_quality : profile.ema_quality;
  // Below the minimum, trust shifts linearly from prior to observation. With 4 calls of a minimum
  // of 10, s is 0.4, so a prior of 0.7 and an observed 0.9 give 0.42 + 0.36 = 0.78. This range
  // uses the overall quality even when task stats exist.
  if (n > 0 && n < min_calls) {
    const double s = static_cast<double>(n) / static_cast<double>(min_calls);
    return {prior.quality * (1 - s) + s * profile.ema_quality,
            prior.latency * (1 - s) + s * latency_score_ms(observed_ms)};
  }
  // From the minimum on, the catalogue estimates no longer count.
  if (n >= min_calls) return {profile_quality, latency_score_ms(observed_ms)};
  // No calls yet: a seeded profile's figures stand in for the catalogue's.
  double latency = prior.latency;
  if (task_stats && task_stats->avg_latency_ms > 0) {
    latency = latency_score_ms(task_stats->avg_latency_ms);
  }
  return {profile_quality, latency};
}

// Labels the evidence behind the choice. A benchmark-seeded profile without calls still reports
// schema_based, although its figures did affect the score.
RoutingStrategy strategy_for(const ModelProfile* profile, std::uint64_t min_calls) {
  if (!profile || profile->total_calls == 0) return RoutingStrategy::schema_based;
  if (profile->total_calls >= min_calls) return RoutingStrategy::profile_based;
  return RoutingStrategy::exploration;
}

// A value in [0, 1) from the top 53 bits of a draw.
double uniform(const RandomSource64& random) {
  return static_cast<double>(random() >> 11) * 0x1.0p-53;
}

}  // namespace

// The engine is seeded on a thread's first call, from two 32-bit device values joined into 64
// bits. Each thread has its own engine, so no lock is needed.
std::uint64_t thread_random_u64() {
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | device();
  }()};
  return engine();
}

// The state advances by a fixed step and wraps modulo 2^64, and the output depends on nothing
// else. Changing a constant or a shift would break replay from stored seeds.
std::uint64_t SplitMix64::operator()() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool is_local_run(const ModelSchema& model) {
  return formats::is_local_source(model.source);
}

double size_quality_prior(const ModelSchema& model) {
  const std::uint64_t size = model.cost.size_mb.value_or(0);
  if (size == 0) return 0.5;
  if (size < 1000) return 0.4;
  if (size < 2000) return 0.5;
  if (size < 3000) return 0.6;
  if (size < 6000) return 0.7;
  return 0.75;
}

// Example: an interactive request, a 4000 MB local model at 50 tokens per second, no profile and
// local models enabled. Quality gives 0.45 × 0.7, latency 0.4 × 0.6 and cost 0.15, together 0.705;
// the local bonus makes it 0.855. A vllm_mlx source would add 0.2 and reach 1.055, so scores can
// exceed 1.
double score_candidate(const AdaptiveRouter& router, const ModelSchema& model,
                       formats::InferenceTaskKind task, const OutcomeTracker& tracker,
                       RoutingWorkload workload) {
  QualityAndLatency estimate{size_quality_prior(model), catalogue_latency_score(model)};
  if (const ModelProfile* profile = find_profile(tracker, model.id)) {
    estimate = blend_profile(*profile, profile_task_stats(*profile, task),
                             router.config.min_profile_calls, estimate);
  }
  const WorkloadWeights w = weights_for(workload);
  const bool local = is_local_run(model);
  double score =
      w.quality * estimate.quality + w.latency * estimate.latency + w.cost * cost_score(model);
  if (router.config.local_models_enabled && local) score += 0.15;
  if (local) score += w.local_bonus;
  if (std::holds_alternative<formats::VllmMlxSource>(model.source)) score += 0.2;
  return score;
}

// The bonus grows from 0 at an exact fit to its maximum at four times the prompt. A window of
// 32000 for a prompt of 16000 has ratio 2 and earns about 0.033.
double context_fit_bonus(std::uint64_t context_length, std::uint64_t prompt_tokens) {
  if (prompt_tokens == 0 || context_length == 0) return 0;
  const double ratio = static_cast<double>(context_length) / static_cast<double>(prompt_tokens);
  if (ratio < 1) return -0.15;
  return (std::min(ratio, 4.0) - 1) / 3 * 0.1;
}

// Results keep the order of the input. Sort them by score before passing them to thompson_select.
std::vector<ScoredCandidate> score_candidates(const AdaptiveRouter& router, const ModelRefs& models,
                                              formats::InferenceTaskKind task,
                                              const OutcomeTracker& tracker,
                                              RoutingWorkload workload,
                                              std::uint64_t prompt_tokens) {
  std::vector<ScoredCandidate> scored;
  scored.reserve(models.size());
  for (const ModelSchema* model : models) {
    scored.push_back({model->id, score_candidate(router, *model, task, tracker, workload) +
                                     context_fit_bonus(model->context_length, prompt_tokens)});
  }
  return scored;
}

// The prior strength k acts as a number of imaginary calls. With k = 10, score 0.8, 3 successes
// and 1 failure, the draw is from Beta(11, 3), whose mean is about 0.79. Candidates consume random
// values in list order, so replay needs the same order too.
ThompsonChoice thompson_select(const AdaptiveRouter& router,
                               const std::vector<ScoredCandidate>& sorted,
                               const OutcomeTracker& tracker, const RandomSource64& random) {
  ThompsonChoice choice;
  if (sorted.empty()) return choice;
  choice.model_id = sorted.front().model_id;
  const double k = router.config.exploration_prior_strength;
  double best = -std::numeric_limits<double>::infinity();
  for (const ScoredCandidate& candidate : sorted) {
    // Bonuses can push a score outside 0 to 1, which would make one of the shapes negative. The
    // argument order also turns a NaN score into 0.
    const double p = std::min(1.0, std::max(0.0, candidate.score));
    const ModelProfile* profile = find_profile(tracker, candidate.model_id);
    const double a = profile ? static_cast<double>(profile->success_count) : 0.0;
    const double b = profile ? static_cast<double>(profile->fail_count) : 0.0;
    // The floor keeps the shape above zero, since sample_gamma divides by it. A score of 1 without
    // failures would otherwise give the second draw a shape of 0.
    const double x = sample_gamma(random, std::max(k * p + a, 0.01));
    const double y = sample_gamma(random, std::max((1 - p) * k + b, 0.01));
    // With very small shapes both draws can underflow to 0; the midpoint avoids dividing 0 by 0.
    const double sample = x + y == 0 ? 0.5 : x / (x + y);
    if (sample > best) {
      best = sample;
      choice.model_id = candidate.model_id;
      choice.strategy = strategy_for(profile, router.config.min_profile_calls);
    }
  }
  return choice;
}

// A rejection sampler, so the number of random values used varies from draw to draw. The shape
// must be greater than 0.
double sample_gamma(const RandomSource64& random, double shape) {
  // The main method needs a shape of at least 1, so smaller shapes draw at shape + 1 and scale the
  // result down by a random power. The recursion goes one level deep. The value u is taken before
  // the recursive draw, an order that replay depends on.
  if (shape < 1) {
    const double u = uniform(random);
    return sample_gamma(random, shape + 1) * std::pow(u, 1 / shape);
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1 / std::sqrt(9 * d);
  while (true) {
    double z = 0;
    double v = 0;
    // Redraws until v is positive, because the exact test below takes its logarithm. The lower
    // bound on u1 keeps log away from 0.
    do {
      const double u1 = uniform(random);
      const double u2 = uniform(random);
      z = std::sqrt(-2 * std::log(std::max(u1, 1e-300))) * std::cos(2 * std::numbers::pi * u2);
      v = 1 + c * z;
    } while (v <= 0);
    v = v * v * v;
    const double u = uniform(random);
    // A cheap test that accepts most draws without computing logarithms; the next line is the
    // exact test for the remainder.
    if (u < 1 - 0.0331 * z * z * z * z) return d * v;
    if (std::log(u) < 0.5 * z * z + d * (1 - v + std::log(v))) return d * v;
  }
}

}  // namespace kel::inference
