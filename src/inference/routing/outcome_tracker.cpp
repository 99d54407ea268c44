/*
 * Turns attempts on models into running statistics and keeps them in step with a shared file.
 * Starting an attempt yields a trace id; recording its outcome removes the pending entry and
 * updates both the model's profile and its statistics for that task kind. Saving merges the
 * changes made since `stored_view` into the file's contents, and the merged result then replaces
 * both `stored_view` and `profiles`. There is no locking here, so calls sharing one tracker have
 * to be serialised by the caller.
 */
#include "inference/routing/outcome_tracker.h"

#include "core/json/reader.h"
#include "core/saturating.h"
#include "core/time.h"
#include "inference/registry/statistics_files.h"
#include "inference/routing/rate_limit_text.h"

namespace kel::inference {
namespace {

std::string task_kind_name(InferenceTaskKind task) {
  return std::string(json::EnumTraits<InferenceTaskKind>::names[static_cast<std::size_t>(task)]);
}

ModelProfile& profile_for(OutcomeTracker& tracker, std::string_view model_id) {
  auto it = tracker.profiles.find(model_id);
  if (it != tracker.profiles.end()) return it->second;
  return tracker.profiles.emplace(std::string(model_id), new_model_profile(model_id)).first->second;
}

// Removes an open attempt from the table and returns it; none when the id is not pending.
std::optional<PendingOutcome> take_pending(OutcomeTracker& tracker, std::string_view trace_id) {
  auto it = tracker.pending.find(std::string(trace_id));
  if (it == tracker.pending.end()) return std::nullopt;
  PendingOutcome outcome = std::move(it->second);
  tracker.pending.erase(it);
  return outcome;
}

// The quality estimates move as moving averages with weight 0.2 on the outcome: a success (1)
// raises an estimate toward 1 as an ordinary failure (0) lowers it toward 0, so a model that
// recovers regains its standing; a rate limit cuts it to a tenth at once.
constexpr double kOutcomeWeight = 0.2;
constexpr double kRateLimitFactor = 0.1;

// From the initial 0.5, one success gives 0.6 and a second 0.68; an ordinary failure instead gives
// 0.4 and a rate limit 0.05.
double after_success(double quality) {
  return (1.0 - kOutcomeWeight) * quality + kOutcomeWeight;
}

double quality_per_1k_tokens(const ModelProfile& profile) {
  std::uint64_t tokens = profile.total_input_tokens;
  core::add_saturating(tokens, profile.total_output_tokens);
  // A model with failures alone has no tokens, and dividing by zero would put a non-finite value
  // in the output.
  if (tokens == 0) return 0.0;
  return 1000.0 * profile.ema_quality / static_cast<double>(tokens);
}

// The file's profiles by model id, a later duplicate replacing an earlier one.
ModelProfileMap by_model_id(std::vector<ModelProfile> profiles) {
  ModelProfileMap map;
  for (ModelProfile& profile : profiles) {
    // The id is copied out first because the profile holding it is moved in the next statement.
    std::string id = profile.model_id;
    map.insert_or_assign(std::move(id), std::move(profile));
  }
  return map;
}

}  // namespace

OutcomeTracker outcome_tracker_new() {
  return {};
}

ModelProfile new_model_profile(std::string_view model_id) {
  ModelProfile profile;
  profile.model_id = std::string(model_id);
  profile.ema_quality = 0.5;
  profile.updated_at = core::now_unix_seconds();
  return profile;
}

std::string outcome_tracker_record_start(OutcomeTracker& tracker, std::string_view model_id,
                                         InferenceTaskKind task, std::string_view reason) {
  // The sequence number tells apart attempts started within the same second: the first two at
  // second 1000 become "t-1000-1" and "t-1000-2".
  core::increment_saturating(tracker.trace_seq);
  std::string trace_id =
      "t-" + std::to_string(core::now_unix_seconds()) + "-" + std::to_string(tracker.trace_seq);
  PendingOutcome outcome;
  outcome.trace_id = trace_id;
  outcome.model_id = std::string(model_id);
  outcome.reason = std::string(reason);
  outcome.task = task;
  outcome.started_at = core::now_unix_seconds();
  tracker.pending.insert_or_assign(trace_id, std::move(outcome));
  return trace_id;
}

void outcome_tracker_record_success(OutcomeTracker& tracker, std::string_view trace_id,
                                    std::uint64_t latency_ms, std::uint64_t input_tokens,
                                    std::uint64_t output_tokens) {
  const auto outcome = take_pending(tracker, trace_id);
  if (!outcome) return;
  ModelProfile& profile = profile_for(tracker, outcome->model_id);
  core::increment_saturating(profile.total_calls);
  core::increment_saturating(profile.success_count);
  core::add_saturating(profile.total_latency_ms, latency_ms);
  core::add_saturating(profile.total_input_tokens, input_tokens);
  core::add_saturating(profile.total_output_tokens, output_tokens);
  profile.ema_quality = after_success(profile.ema_quality);
  TaskStats& stats = profile.task_stats[task_kind_name(outcome->task)];
  core::increment_saturating(stats.calls);
  core::increment_saturating(stats.successes);
  // Updates the mean without storing a sum, and relies on `calls` being raised already, which also
  // keeps the divisor above zero. A mean of 100 ms after one call and a new latency of 200 give
  // 100 + 100 / 2 = 150.
  stats.avg_latency_ms +=
      (static_cast<double>(latency_ms) - stats.avg_latency_ms) / static_cast<double>(stats.calls);
  stats.ema_quality = after_success(stats.ema_quality);
  profile.updated_at = core::now_unix_seconds();
}

void outcome_tracker_record_failure(OutcomeTracker& tracker, std::string_view trace_id,
                                    std::string_view error) {
  const auto outcome = take_pending(tracker, trace_id);
  if (!outcome) return;
  ModelProfile& profile = profile_for(tracker, outcome->model_id);
  // `total_calls`, the latency and the tokens stay as they are, so the averages describe
  // successful calls; attempts are the sum of `total_calls` and `fail_count`.
  core::increment_saturating(profile.fail_count);
  double factor = 1.0 - kOutcomeWeight;
  if (names_rate_limit(error)) {
    tracker.rate_limited_models.insert(outcome->model_id);
    factor = kRateLimitFactor;
  }
  profile.ema_quality *= factor;
  TaskStats& stats = profile.task_stats[task_kind_name(outcome->task)];
  core::increment_saturating(stats.failures);
  stats.ema_quality *= factor;
  profile.updated_at = core::now_unix_seconds();
}

std::vector<ModelProfile> collect_model_profiles(const ModelProfileMap& profiles) {
  std::vector<ModelProfile> out;
  out.reserve(profiles.size());
  for (const auto& [id, profile] : profiles) {
    out.push_back(profile);
    // Derived for the returned copy; the tracker's own profile keeps its old value, so readers of
    // this field should use a collected list.
    out.back().quality_per_1k_tokens = quality_per_1k_tokens(profile);
  }
  return out;
}

std::vector<ModelProfile> outcome_profiles_snapshot(const OutcomeTracker& tracker) {
  return collect_model_profiles(tracker.profiles);
}

// The pointer refers into `profile`, so it must not outlive that profile; null means no outcome of
// this kind was recorded.
const TaskStats* profile_task_stats(const ModelProfile& profile, InferenceTaskKind task) {
  auto it = profile.task_stats.find(task_kind_name(task));
  return it == profile.task_stats.end() ? nullptr : &it->second;
}

const ModelProfile* find_profile(const OutcomeTracker& tracker, std::string_view model_id) {
  auto it = tracker.profiles.find(model_id);
  return it == tracker.profiles.end() ? nullptr : &it->second;
}

// The lock parameter makes the caller prove it holds a file lock, because reading, merging and
// writing must not interleave with another writer's save.
Status save_outcome_profiles(OutcomeTracker& tracker, const std::filesystem::path& path,
                             const core::FileLock& /*held*/) {
  // Still the version this tracker wrote last, the file holds its stored view.
  const ModelProfileMap* in_file = &tracker.stored_view;
  ModelProfileMap read_afresh;
  // A tracker that has not saved yet, or finds another version on disk, must read the file, or the
  // write below would discard what others added. A failed read ends the save before anything
  // changes.
  if (!tracker.stored_file || statistics_file_version(path) != tracker.stored_file) {
    auto loaded = load_outcome_profiles_file(path, core::now_unix_seconds());
    if (!loaded) return Err(std::move(loaded).error());
    read_afresh = by_model_id(std::move(*loaded));
    in_file = &read_afresh;
  }
  ModelProfileMap merged = merge_outcome_profiles(*in_file, tracker.stored_view, tracker.profiles);
  // Cleared before writing, since a failed write leaves the file's state uncertain; the next save
  // then reads it afresh. `stored_view` and `profiles` are still the old ones at that point, so
  // the unsaved increments are merged again then.
  tracker.stored_file.reset();
  if (auto saved = save_outcome_profiles_file(path, collect_model_profiles(merged)); !saved)
    return saved;
  tracker.stored_file = statistics_file_version(path);
  // Both views become the merged state. If `stored_view` lagged behind, the next save would count
  // these increments a second time.
  tracker.stored_view = merged;
  tracker.profiles = std::move(merged);
  return {};
}

// Loaded profiles replace the tracker's entries of the same id, including outcomes not yet saved,
// while other models stay. `stored_file` is not set, so a first save after loading reads the file
// again.
Result<std::uint64_t> load_outcome_profiles(OutcomeTracker& tracker,
                                            const std::filesystem::path& path) {
  auto loaded = load_outcome_profiles_file(path, core::now_unix_seconds());
  if (!loaded) return Err(std::move(loaded).error());
  // Taken before the list is moved from; it counts file entries, so duplicates of one model id are
  // included.
  const auto count = static_cast<std::uint64_t>(loaded->size());
  for (auto& [id, profile] : by_model_id(std::move(*loaded))) {
    // The copy has to come before the move in the next statement. Equal entries in both maps mean
    // that nothing new has been observed yet.
    tracker.stored_view.insert_or_assign(id, profile);
    tracker.profiles.insert_or_assign(id, std::move(profile));
  }
  return count;
}

}  // namespace kel::inference
