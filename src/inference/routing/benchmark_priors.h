// Benchmark priors: quality and latency figures from `benchmark_priors.json` reports, turned
// into outcome profiles with no observed calls so that cold-start routing ranks models that
// were never observed by what a benchmark measured.
//
// The files are read once, when an engine starts, from the models directory, its parent and
// the path named by `KEL_BENCHMARK_PRIORS_PATH`, in that order (a path listed twice is read
// once). They are never written. A missing file is silently empty; one that cannot be read or
// is not JSON is reported with a warning and skipped. A profile that already has observed calls
// is never replaced; among several files, the last one that names a model wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "inference/routing/outcome_tracker.h"

namespace kel::inference {

struct BenchmarkPrior {
  double quality = 0;  // "overall_score" as read; clamped to 0..1 when applied
  std::optional<double> avg_latency_ms;
  std::map<std::string, double> task_priors;     // task-kind name → mean clamped case score
  std::map<std::string, double> latency_priors;  // task-kind name → mean case latency (≥ 1 ms)
};

using BenchmarkPriors = std::map<std::string, BenchmarkPrior>;  // by model id

std::vector<std::filesystem::path> benchmark_prior_paths(const std::filesystem::path& models_dir);

// Empty priors for a missing file or a document without usable reports; an error text when
// the file cannot be read or is not JSON.
Result<BenchmarkPriors> load_benchmark_priors(const std::filesystem::path& path);

void apply_benchmark_priors(OutcomeTracker& tracker, const BenchmarkPriors& priors);

// The start-up sequence over every candidate path; returns the number of priors applied
// (a model present in two files counts twice).
std::uint64_t seed_benchmark_priors(OutcomeTracker& tracker,
                                    const std::filesystem::path& models_dir);

}  // namespace kel::inference
