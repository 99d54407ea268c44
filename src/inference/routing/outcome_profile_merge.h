// Merging one engine's outcome profiles into those another writer left in the shared file, so
// that engines in several runtimes and processes add up their observations instead of each
// overwriting the others'.
//
// Three sides meet for each model: what the file holds now, the engine's view as of its last
// load or save ("since"), and its view now ("own"). What the engine observed since then is the
// difference of "own" and "since". The merge:
// - adds that difference to the file's counts and totals (calls, successes, failures,
//   latencies, tokens, and each task kind's calls, successes and failures), saturating;
// - weights each task's `avg_latency_ms` by the calls behind it: the file's mean by the file's
//   calls, the engine's new calls by their own latencies;
// - takes each moving quality estimate (`ema_quality` of the profile and of each task kind),
//   with the profile's `updated_at`, from whichever side observed last: the engine's when only
//   it observed something new, the file's when only the file did, and by `updated_at` (a tie
//   going to the engine, which is saving now) when both did.
// Models only the file knows are kept as the file has them; models only the engine knows are
// added. Nothing it writes is non-finite.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "formats/inference_stats.h"

namespace kel::inference {

using formats::ModelProfile;
using formats::TaskStats;

// Profiles keyed by model id, as the outcome tracker keeps them.
using ModelProfileMap = std::map<std::string, ModelProfile, std::less<>>;

// `in_file` and `since` may be null (the file, or the engine's last view, lacks the model).
ModelProfile merge_outcome_profile(const ModelProfile* in_file, const ModelProfile* since,
                                   const ModelProfile& own);

// Every model of `in_file` and `own`, merged as above.
ModelProfileMap merge_outcome_profiles(const ModelProfileMap& in_file, const ModelProfileMap& since,
                                       const ModelProfileMap& own);

}  // namespace kel::inference
