// The engine's local generation slot: at most one loaded local model, which serves every local
// generation of the engine whatever model name the request carries (the slot itself, with its
// turns and what they guarantee, is GenerationSlot in inference_engine.h).
//
// `ensure_local_generation_backend` is the only way the slot fills: it looks under the read
// lock, then again in a turn of its own, and only an empty slot fetches (when missing) and loads
// the named built-in model, so concurrent first callers load one model once.
// `generate_on_loaded_model` runs one generation to its end in a turn of its own, with a
// cancellation point between its decode steps and prompt runs (run_local_generation): the task
// running it may be abandoned there, which gives the turn up at once. It fails with "backend not
// initialized" when a concurrent failure emptied the slot in between. `empty_generation_slot` is
// the generate road's reset after a failed attempt.
#pragma once

#include <string>

#include "core/async/task.h"
#include "core/result.h"
#include "formats/inference_request.h"
#include "inference/engine/inference_engine.h"

namespace kel::inference {

using LocalText = Result<std::string, InferenceError>;

async::Task<EngineStatus> ensure_local_generation_backend(EngineHandle engine, std::string name);

// The request's answer on the loaded model; the request must outlive the call.
async::Task<LocalText> generate_on_loaded_model(EngineHandle engine,
                                                const formats::GenerateRequest& request);

async::Task<void> empty_generation_slot(EngineHandle engine);

}  // namespace kel::inference
