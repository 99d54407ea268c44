// The statistics files an engine rewrites after each tracked generation, in its models
// directory: "outcome_profiles.json" (read back by the next engine) and "key_pool_stats.json"
// (a report naming keys only by their variable).
//
// The outcome file may be shared by engines in several runtimes and processes: the save takes
// the file's lock (core/file_lock.h, waiting a few seconds at most), merges this engine's
// observations since its last save into what the file holds, replaces the file atomically and
// adopts the merged figures (see outcome_tracker.h), so no engine's history is lost and each
// routes on the others' too. The key-pool file is a snapshot of this engine's pools alone,
// replaced atomically without a lock: with several writers it holds the last one's. Either way
// overlapping saves leave one complete document. A failed save is reported only as a debug
// event and never reaches the generation's caller.
#pragma once

#include "core/async/task.h"
#include "inference/engine/inference_engine.h"

namespace kel::inference {

async::Task<void> autosave_inference_stats(EngineHandle engine);

}  // namespace kel::inference
