// Whether a model can be served on this machine now: its weights are in its
// model directory (or, for entries of `models.json`, a complete MLX snapshot,
// the one a pull would use, is in the Hugging Face cache), the API-key variable its source names is
// set, the speech runtime is installed, or a local vLLM-MLX server is configured.
//
// The tests only look: they read no variable's value, download nothing and
// contact no server. Anything that cannot be examined counts as absent.
#pragma once

#include <filesystem>

#include "formats/model_schema.h"

namespace kel::inference {

enum class SchemaOrigin { catalogue, models_json };

// A vllm_mlx model without `VLLM_MLX_ENDPOINT` keeps `schema.available`.
bool is_model_available(const formats::ModelSchema& schema, const std::filesystem::path& models_dir,
                        SchemaOrigin origin);

}  // namespace kel::inference
