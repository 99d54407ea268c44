// The engine's local generation slot: at most one loaded local model, which serves every local
// generation of the engine whatever model name the request carries.
//
// `ensure_local_generation_backend` is the only way the slot fills: it looks under the read
// lock, then again under the write lock, and only an empty slot fetches (when missing) and loads
// the named built-in model, so concurrent first callers load one model once. `run_on_loaded_model`
// holds the write lock for the whole generation and fails with "backend not initialized" when a
// concurrent failure emptied the slot in between. `empty_generation_slot` is the generate road's
// reset after a failed attempt. Each of them keeps the slot's counts (`loads`, `runs`) that a
// local stream checks when it takes the lock back.
#pragma once

#include <functional>
#include <string>

#include "core/async/task.h"
#include "core/result.h"
#include "inference/engine/inference_engine.h"

namespace kel::inference {

using LocalText = Result<std::string, InferenceError>;

async::Task<EngineStatus> ensure_local_generation_backend(EngineHandle engine, std::string name);

// Runs `step` on the loaded model under the slot's write lock.
async::Task<LocalText> run_on_loaded_model(EngineHandle engine,
                                           std::function<LocalText(LocalModel&)> step);

async::Task<void> empty_generation_slot(EngineHandle engine);

}  // namespace kel::inference
