// Model pull: brings a registry model's files onto this machine and answers
// where they are.
//
// `pull_model` resolves a text by name first (ASCII case folding), then by
// id; `pull_registered_model` by id first, then by name. Local (GGUF) models
// land in `<models_dir>/<name>` as "model.gguf" and "tokenizer.json"; MLX
// models are taken from their model directory when it holds "config.json",
// else from a Hugging Face cache snapshot that holds "config.json", else
// downloaded into the model directory. An MLX download fetches
// "tokenizer.json", "tokenizer_config.json" (optional), the weights (the
// source's `hf_weight_file`, else "model.safetensors", else the shards named
// by "model.safetensors.index.json") and the Flux model's second tokenizer,
// and "config.json" last, so a directory holding it is complete and a failed
// pull is finished by the next one, fetching only what is missing. A
// directory is made only once its first file is in the hub cache, and a
// failed pull removes nothing but its own partial files, so two pulls of one
// model at once each end as their own downloads do. Other source kinds fail
// with "model <key> is not local".
//
// Progress is reported as info events with target `kel_inference::registry`.
// The registry is only read.
#pragma once

#include <filesystem>
#include <string>

#include "core/async/task.h"
#include "inference/registry/local_model_files.h"
#include "inference/registry/model_registry.h"

namespace kel::inference {

async::Task<PathResult> pull_model(const UnifiedRegistry& registry, std::string name);

async::Task<PathResult> pull_registered_model(const UnifiedRegistry& registry, std::string key);

// Fetches "tokenizer_2/tokenizer.json" of the Flux base model into `dir` for
// the Flux MLX model when it is missing there; nothing for any other model.
async::Task<Result<void, InferenceError>> ensure_flux_tokenizer_2(std::string model_name,
                                                                  std::string repo_id,
                                                                  std::filesystem::path dir);

}  // namespace kel::inference
