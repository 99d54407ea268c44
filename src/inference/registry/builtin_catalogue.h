// The built-in catalogue: 39 model descriptions that every registry starts
// from, in a fixed order (local GGUF models, MLX models, models served by a
// local vLLM-MLX server, speech models, ElevenLabs, Anthropic, OpenAI,
// Google, then image and video generation).
//
// Ids are unique, and so are names under ASCII case folding; every entry's
// tags begin with "builtin" and its `available` flag is false until the
// registry sets it. Building the list reads no file or setting.
#pragma once

#include <vector>

#include "formats/model_schema.h"

namespace kel::inference {

std::vector<formats::ModelSchema> builtin_model_catalogue();

}  // namespace kel::inference
