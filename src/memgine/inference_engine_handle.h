// The model handle over an inference engine: what a Memgine uses when it
// holds a runtime's engine. `embed` runs the engine's embedding model on the
// request's texts (the memory engine sends texts only: no model, no
// instruction, not as queries); `generate_text` runs the generate road (the
// router picks the model when the request names none) and keeps only the
// reply text. Failures are the engine's InferenceError values. The handle
// keeps the engine alive; it is safe to use from any thread.
#pragma once

#include <memory>

#include "inference/engine/inference_engine.h"
#include "memgine/inference_handle.h"

namespace kel::memgine {

std::shared_ptr<InferenceHandle> inference_engine_handle(inference::EngineHandle engine);

}  // namespace kel::memgine
