/*
 * Turns benchmark reports in JSON into tracker profiles that carry quality and latency figures but
 * no calls. For each candidate path, seed_benchmark_priors parses the file into a map by model id
 * and then writes that map over the matching tracker entries before it moves to the next path.
 * Since seeded profiles still count as unobserved, a later file can overwrite what an earlier one
 * wrote. The tracker is changed without taking a lock here, so the caller needs exclusive access
 * to it.
 */
#include "inference/routing/benchmark_priors.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "core/atomic_file.h"
#include "core/json/reader.h"
#include "core/trace.h"
#include "core/user_environment.h"

namespace kel::inference {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kel_inference::adaptive_router";
// Seeding belongs to the engine's construction, and reports under its target.
constexpr std::string_view kSeedingTarget = "kel_inference";

// Benchmark categories and the task kind each one informs; others are ignored.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kCategoryKinds = {{
    {"basic", "generate"},
    {"vision", "generate"},
    {"generate", "generate"},
    {"tool_use", "generate"},
    {"embed", "embed"},
    {"embedding", "embed"},
    {"classify", "classify"},
    {"classification", "classify"},
    {"code", "code"},
    {"coding", "code"},
    {"reasoning", "reasoning"},
    {"analysis", "reasoning"},
}};

// The match is exact and case-sensitive, so "Code" finds nothing and its case is dropped. The
// returned view points into the constant table and stays valid for the life of the program.
std::optional<std::string_view> category_kind(std::string_view category) {
  for (const auto& [name, kind] : kCategoryKinds) {
    if (name == category) return kind;
  }
  return std::nullopt;
}

// Running total for one task kind. An entry appears in the maps of read_cases only when a value is
// added, so count is at least 1 by the time means divides by it.
struct Mean {
  double sum = 0;
  std::uint64_t count = 0;
  void add(double value) {
    sum += value;
    ++count;
  }
};

std::map<std::string, double> means(const std::map<std::string, Mean>& sums) {
  std::map<std::string, double> out;
  for (const auto& [kind, mean] : sums) out[kind] = mean.sum / static_cast<double>(mean.count);
  return out;
}

// Groups the cases by task kind and averages each group. A case may give a score, a latency or
// both, and each is averaged over its own count. For example, a "code" case scoring 0.8 and a
// "coding" case scoring 1.4 both land in "code": 1.4 is clamped to 1.0 and the prior becomes 0.9.
void read_cases(const json::Value& cases, BenchmarkPrior& prior) {
  if (!cases.is_array()) return;
  std::map<std::string, Mean> scores;
  std::map<std::string, Mean> latencies;
  for (const json::Value& c : cases) {
    if (!c.is_object()) continue;
    auto category = c.find("category");
    if (category == c.end() || !category->is_string()) continue;
    auto kind = category_kind(category->get_ref<const std::string&>());
    if (!kind) continue;
    if (auto score = c.find("score"); score != c.end() && score->is_number()) {
      scores[std::string(*kind)].add(std::clamp(score->get<double>(), 0.0, 1.0));
    }
    if (auto latency = c.find("latency_ms"); latency != c.end() && latency->is_number()) {
      // The 1 ms floor matters later: scoring takes an average latency of 0 on a task without
      // calls to mean that no figure is known.
      latencies[std::string(*kind)].add(std::max(latency->get<double>(), 1.0));
    }
  }
  prior.task_priors = means(scores);
  prior.latency_priors = means(latencies);
}

// A report without a string id and a numeric overall score is dropped whole, cases included. A
// second report for the same id replaces the first; their cases are not merged.
void read_report(const json::Value& report, BenchmarkPriors& priors) {
  if (!report.is_object()) return;
  auto id = report.find("model_id");
  auto score = report.find("overall_score");
  if (id == report.end() || !id->is_string() || score == report.end() || !score->is_number()) {
    return;
  }
  BenchmarkPrior prior;
  prior.quality = score->get<double>();
  if (auto latency = report.find("avg_latency_ms");
      latency != report.end() && latency->is_number()) {
    prior.avg_latency_ms = latency->get<double>();
  }
  if (auto cases = report.find("cases"); cases != report.end()) read_cases(*cases, prior);
  priors.insert_or_assign(id->get<std::string>(), std::move(prior));
}

// Uses the error_code overload so that a failing lookup does not throw. A missing path and one
// whose status cannot be read both give false, and the loader treats both as a missing file.
bool examinable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

}  // namespace

std::vector<fs::path> benchmark_prior_paths(const fs::path& models_dir) {
  std::vector<fs::path> paths;
  auto add = [&](fs::path path) {
    // Paths are compared as written, not resolved on disk, so two spellings of one file both stay
    // in the list.
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(std::move(path));
    }
  };
  add(models_dir / "benchmark_priors.json");
  // A single-part relative path such as "models" has no parent path and adds nothing here.
  if (models_dir.has_parent_path()) add(models_dir.parent_path() / "benchmark_priors.json");
  if (auto named = core::env_value("KEL_BENCHMARK_PRIORS_PATH")) add(fs::path(*named));
  return paths;
}

Result<BenchmarkPriors> load_benchmark_priors(const fs::path& path) {
  if (!examinable(path)) return BenchmarkPriors{};
  auto text = read_file_if_exists(path);
  if (!text) return Err(std::move(text).error());
  // Covers a file that disappears between the check above and the read.
  if (!*text) return BenchmarkPriors{};
  auto document = json::parse_value(**text);
  if (!document) return Err(document.error().display());
  BenchmarkPriors priors;
  // A lone object is one report and an array is a list of them. Other valid JSON yields empty
  // priors, not an error.
  if (document->is_object()) {
    read_report(*document, priors);
  } else if (document->is_array()) {
    for (const json::Value& report : *document) read_report(report, priors);
  }
  return priors;
}

void apply_benchmark_priors(OutcomeTracker& tracker, const BenchmarkPriors& priors) {
  for (const auto& [model_id, prior] : priors) {
    const ModelProfile* existing = find_profile(tracker, model_id);
    if (existing && existing->total_calls != 0) continue;
    // Starts from a fresh profile, so task figures seeded by an earlier file do not survive when a
    // later file names the same model.
    ModelProfile profile = new_model_profile(model_id);
    profile.ema_quality = std::clamp(prior.quality, 0.0, 1.0);
    // Only kinds with a score get task stats; a latency is attached to them when the same kind has
    // one.
    for (const auto& [kind, quality] : prior.task_priors) {
      TaskStats stats;
      auto latency = prior.latency_priors.find(kind);
      if (latency != prior.latency_priors.end()) stats.avg_latency_ms = latency->second;
      stats.ema_quality = std::clamp(quality, 0.0, 1.0);
      profile.task_stats[kind] = stats;
    }
    tracker.profiles.insert_or_assign(model_id, std::move(profile));
    core::trace_event(core::TraceLevel::debug, kTarget, "set benchmark quality prior",
                      {{"model", model_id},
                       {"quality", prior.quality},
                       {"task_priors", prior.task_priors.size()},
                       {"latency_priors", prior.latency_priors.size()}});
  }
}

std::uint64_t seed_benchmark_priors(OutcomeTracker& tracker, const fs::path& models_dir) {
  std::uint64_t total = 0;
  for (const fs::path& path : benchmark_prior_paths(models_dir)) {
    auto priors = load_benchmark_priors(path);
    if (!priors) {
      core::trace_event(core::TraceLevel::warn, kSeedingTarget, "failed to load benchmark priors",
                        {{"path", path.string()}, {"error", priors.error()}});
      continue;
    }
    if (priors->empty()) continue;
    // Counts the entries read from the file, including those passed over because the model already
    // has observed calls.
    total += priors->size();
    apply_benchmark_priors(tracker, *priors);
    core::trace_event(core::TraceLevel::info, kSeedingTarget, "loaded benchmark quality priors",
                      {{"path", path.string()}, {"loaded", priors->size()}});
  }
  if (total > 0) {
    core::trace_event(core::TraceLevel::info, kSeedingTarget,
                      "applied benchmark priors to cold-start routing", {{"loaded", total}});
  }
  return total;
}

}  // namespace kel::inference
