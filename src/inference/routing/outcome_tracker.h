// The outcome tracker: what has been observed of each model's generate calls, overall and per
// task kind, as `ModelProfile`s that routing reads to trust, prefer or reject a model.
//
// An attempt is opened with `outcome_tracker_record_start` and closed once, as a success
// (counts, the task kind's `successes` included, latency and token totals grow, and the quality
// estimates, the profile's and the task kind's, rise: q becomes 0.8 q + 0.2) or a failure (they
// drop: ×0.8, or ×0.1 for a rate limit). Either way the pending entry is
// dropped when it is closed, so the pending table only holds attempts still under way. A failure
// whose text names a rate limit
// (`names_rate_limit`) also puts the model into `rate_limited_models`, which only grows: such
// a model is not routed to again while the tracker lives. Counters and sums saturate. Time is
// `core::now_unix_seconds` (injectable with `core::ScopedClock`).
//
// Saving merges (outcome_profile_merge.h): the tracker remembers its profiles as of its last
// load or save (`stored_view`), so that a save adds to the file only what was observed since,
// and then adopts the merged figures, other writers' included, as its own view.
//
// The tracker has no lock of its own: its owner guards it with a read-write lock, taking the
// exclusive side for the three record operations, a load and a save, the shared side for the
// rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file_lock.h"
#include "core/result.h"
#include "formats/inference_stats.h"
#include "inference/registry/statistics_files.h"
#include "inference/routing/outcome_profile_merge.h"

namespace kel::inference {

using formats::InferenceTaskKind;
using formats::ModelProfile;
using formats::TaskStats;

struct PendingOutcome {
  std::string trace_id;
  std::string model_id;
  std::string reason;
  InferenceTaskKind task = InferenceTaskKind::generate;
  std::uint64_t started_at = 0;
  std::uint64_t latency_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::string> error;
};

struct OutcomeTracker {
  ModelProfileMap profiles;     // keyed by model id
  ModelProfileMap stored_view;  // the profiles as of the last load or save
  // The file as the last save left it: found unchanged, it holds `stored_view`.
  std::optional<StatisticsFileVersion> stored_file;
  std::unordered_map<std::string, PendingOutcome> pending;
  std::set<std::string, std::less<>> rate_limited_models;
  std::uint64_t trace_seq = 0;
};

OutcomeTracker outcome_tracker_new();

// A profile with no observations: counters 0, quality 0.5, `updated_at` now.
ModelProfile new_model_profile(std::string_view model_id);

// Opens an attempt; the trace id is "t-<unix seconds>-<sequence>", distinct within the tracker.
std::string outcome_tracker_record_start(OutcomeTracker& tracker, std::string_view model_id,
                                         InferenceTaskKind task, std::string_view reason);
// Closing an id that is not pending changes nothing.
void outcome_tracker_record_success(OutcomeTracker& tracker, std::string_view trace_id,
                                    std::uint64_t latency_ms, std::uint64_t input_tokens,
                                    std::uint64_t output_tokens);
void outcome_tracker_record_failure(OutcomeTracker& tracker, std::string_view trace_id,
                                    std::string_view error);

// Copies of the profiles in id order, each with `quality_per_1k_tokens` computed afresh.
std::vector<ModelProfile> collect_model_profiles(const ModelProfileMap& profiles);
std::vector<ModelProfile> outcome_profiles_snapshot(const OutcomeTracker& tracker);

// The profile's figures for a task kind, or null.
const TaskStats* profile_task_stats(const ModelProfile& profile, InferenceTaskKind task);
const ModelProfile* find_profile(const OutcomeTracker& tracker, std::string_view model_id);

// With the file's lock held (`held`, from core::lock_file on `path`): reads the file afresh
// (unless it is still the version this tracker's last save wrote), merges the tracker's
// observations since its last load or save into it, replaces the file atomically and takes the
// merged profiles as the tracker's view. A file that does not read fails the save, changes nothing
// in the tracker, and is reported and moved aside as a load does, so the next save starts a new
// file.
Status save_outcome_profiles(OutcomeTracker& tracker, const std::filesystem::path& path,
                             const core::FileLock& held);
// Reads the file's profiles into the tracker, a later duplicate replacing an earlier one, and
// returns how many the file held (duplicates counted); 0 for a missing file. A file that does
// not read changes nothing, is reported and is moved aside (see statistics_files.h).
Result<std::uint64_t> load_outcome_profiles(OutcomeTracker& tracker,
                                            const std::filesystem::path& path);

}  // namespace kel::inference
