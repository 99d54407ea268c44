// The verifier of replacement proposals that the engine uses unless another
// is attached: the proposal verifier's simulation over a snapshot of the live
// state, reporting the messages of its error issues in the order found.
#pragma once

#include <memory>

#include "engine/engine_attachments.h"

namespace kel::engine {

std::shared_ptr<ReplacementVerifier> simulation_verifier();

}  // namespace kel::engine
