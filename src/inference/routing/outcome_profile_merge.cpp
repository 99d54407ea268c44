/*
 * Combines three versions of the outcome statistics by treating counts as increments and quality
 * estimates as values to choose between. The map merge pairs up profiles by model id, the profile
 * merge handles totals and then hands each of the engine's task kinds to the task merge. Missing
 * sides are passed as null pointers and read as zero counts. The functions are pure: inputs stay
 * untouched, and the caller must adopt the result as its new "since" view, or the same increments
 * would be added again at the next merge.
 */
#include "inference/routing/outcome_profile_merge.h"

#include <algorithm>
#include <cmath>

#include "core/saturating.h"

namespace kel::inference {
namespace {

// The file's count plus what the engine added to its own since its last view.
std::uint64_t merged_count(std::uint64_t in_file, std::uint64_t since, std::uint64_t own) {
  std::uint64_t merged = in_file;
  core::add_saturating(merged, own > since ? own - since : 0);
  return merged;
}

// Successes and failures are added because the tracker raises `total_calls` on success alone. The
// sum serves as a change marker: a difference from the last view means something was observed.
std::uint64_t outcomes_of(const ModelProfile* profile) {
  if (profile == nullptr) return 0;
  std::uint64_t n = profile->total_calls;
  core::add_saturating(n, profile->fail_count);
  return n;
}

std::uint64_t outcomes_of(const TaskStats* stats) {
  if (stats == nullptr) return 0;
  std::uint64_t n = stats->calls;
  core::add_saturating(n, stats->failures);
  return n;
}

// Whether the engine's quality estimate is the later one (see the header).
bool own_observed_last(bool own_observed, bool file_observed, const ModelProfile& own,
                       const ModelProfile& in_file) {
  if (!own_observed) return false;
  return !file_observed || own.updated_at >= in_file.updated_at;
}

// The mean latency of the merged calls: the file's mean weighted by its calls, plus the
// latencies of the engine's new calls (its summed latency now less that of its last view).
double merged_mean_latency(const TaskStats* in_file, const TaskStats* since, const TaskStats& own,
                           std::uint64_t merged_calls) {
  const double fallback = in_file != nullptr ? in_file->avg_latency_ms : own.avg_latency_ms;
  const std::uint64_t since_calls = since != nullptr ? since->calls : 0;
  // Without new calls from the engine the file's mean stands, and a zero divisor is ruled out.
  if (merged_calls == 0 || own.calls <= since_calls) return fallback;
  // A mean times its calls recovers the summed latency. For the file at 10 calls of 100 ms, the
  // last view at 4 of 50 and the engine at 6 of 60, the sum is 360 - 200 + 1000 = 1160, over 12
  // merged calls about 96.7 ms.
  double sum = own.avg_latency_ms * static_cast<double>(own.calls);
  if (since != nullptr) sum -= since->avg_latency_ms * static_cast<double>(since->calls);
  if (in_file != nullptr) sum += in_file->avg_latency_ms * static_cast<double>(in_file->calls);
  // Subtracting rounded products can fall slightly below zero, which is no valid latency.
  const double mean = std::max(0.0, sum / static_cast<double>(merged_calls));
  return std::isfinite(mean) ? mean : fallback;
}

TaskStats merged_task(const TaskStats* in_file, const TaskStats* since, const TaskStats& own,
                      bool own_profile_later) {
  const TaskStats none;
  const TaskStats& base = since != nullptr ? *since : none;
  const TaskStats& file = in_file != nullptr ? *in_file : none;
  TaskStats merged;
  merged.calls = merged_count(file.calls, base.calls, own.calls);
  merged.successes = merged_count(file.successes, base.successes, own.successes);
  merged.failures = merged_count(file.failures, base.failures, own.failures);
  merged.avg_latency_ms = merged_mean_latency(in_file, since, own, merged.calls);
  const bool own_observed = outcomes_of(&own) != outcomes_of(since);
  const bool file_observed = outcomes_of(in_file) != outcomes_of(since);
  // Task statistics carry no timestamp of their own, so when both sides observed this kind, the
  // profiles' `updated_at` decides.
  const bool own_later = own_observed && (!file_observed || own_profile_later);
  merged.ema_quality = in_file == nullptr || own_later ? own.ema_quality : file.ema_quality;
  return merged;
}

const TaskStats* task_in(const ModelProfile* profile, const std::string& kind) {
  if (profile == nullptr) return nullptr;
  auto it = profile->task_stats.find(kind);
  return it == profile->task_stats.end() ? nullptr : &it->second;
}

}  // namespace

ModelProfile merge_outcome_profile(const ModelProfile* in_file, const ModelProfile* since,
                                   const ModelProfile& own) {
  // A model new to both sides has nothing to add to or subtract from.
  if (in_file == nullptr && since == nullptr) return own;
  const ModelProfile none;
  const ModelProfile& base = since != nullptr ? *since : none;
  const ModelProfile& file = in_file != nullptr ? *in_file : none;
  // Starting from the file's copy keeps the task kinds that the engine has never seen. If the file
  // lost the model, the copy of `own` supplies the other fields, while the counts below still
  // shrink to what was added since the last view.
  ModelProfile merged = in_file != nullptr ? *in_file : own;
  merged.total_calls = merged_count(file.total_calls, base.total_calls, own.total_calls);
  merged.success_count = merged_count(file.success_count, base.success_count, own.success_count);
  merged.fail_count = merged_count(file.fail_count, base.fail_count, own.fail_count);
  merged.total_latency_ms =
      merged_count(file.total_latency_ms, base.total_latency_ms, own.total_latency_ms);
  merged.total_input_tokens =
      merged_count(file.total_input_tokens, base.total_input_tokens, own.total_input_tokens);
  merged.total_output_tokens =
      merged_count(file.total_output_tokens, base.total_output_tokens, own.total_output_tokens);
  const bool own_observed = outcomes_of(&own) != outcomes_of(since);
  const bool file_observed = outcomes_of(in_file) != outcomes_of(since);
  const bool own_later =
      in_file == nullptr || own_observed_last(own_observed, file_observed, own, file);
  // Quality and time move together, so that a later merge compares the time belonging to the
  // estimate it finds.
  if (own_later) {
    merged.ema_quality = own.ema_quality;
    merged.updated_at = own.updated_at;
  }
  // Taken from the times alone, unlike `own_later`: a profile may have news for one task kind and
  // none for another, which `merged_task` checks per kind.
  const bool own_profile_later = own.updated_at >= file.updated_at;
  for (const auto& [kind, stats] : own.task_stats) {
    merged.task_stats[kind] =
        merged_task(task_in(in_file, kind), task_in(since, kind), stats, own_profile_later);
  }
  return merged;
}

ModelProfileMap merge_outcome_profiles(const ModelProfileMap& in_file, const ModelProfileMap& since,
                                       const ModelProfileMap& own) {
  // A model known just to `since` does not come back: entries come from the file and the engine.
  ModelProfileMap merged = in_file;
  for (const auto& [id, profile] : own) {
    auto file_entry = in_file.find(id);
    auto since_entry = since.find(id);
    merged.insert_or_assign(
        id, merge_outcome_profile(file_entry == in_file.end() ? nullptr : &file_entry->second,
                                  since_entry == since.end() ? nullptr : &since_entry->second,
                                  profile));
  }
  return merged;
}

}  // namespace kel::inference
