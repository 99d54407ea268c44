// The statistics files an engine rewrites after each tracked generation, in its models
// directory: "outcome_profiles.json" (read back by the next engine) and "key_pool_stats.json"
// (a report naming keys only by their variable). Both are replaced atomically, so overlapping
// saves leave one complete document each. A failed save is reported only as a debug event and
// never reaches the generation's caller.
#pragma once

#include "core/async/task.h"
#include "inference/engine/inference_engine.h"

namespace kel::inference {

async::Task<void> autosave_inference_stats(EngineHandle engine);

}  // namespace kel::inference
