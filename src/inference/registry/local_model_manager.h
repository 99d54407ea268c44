// The six built-in local GGUF models: where each one's weights and tokenizer live on the
// Hugging Face Hub, its size and role, and the models directory they are downloaded into.
//
// The table is fixed at build time and its order is the order of every listing. A manager is
// built once and never changes, so it may be read from any thread without a lock. A downloaded
// model lives in `models_dir / spec.name` as "model.gguf" and "tokenizer.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "formats/inference_result.h"

namespace kel::inference {

struct LocalModelSpec {
  std::string_view name;
  std::string_view hf_repo;
  std::string_view hf_filename;
  std::string_view tokenizer_repo;
  std::string_view param_count;
  std::uint64_t quantized_size_mb = 0;
  formats::LocalModelRole role = formats::LocalModelRole::small;
};

struct LocalModelManager {
  std::filesystem::path models_dir;
  std::vector<LocalModelSpec> specs;
};

// The built-in table, in listing order.
std::span<const LocalModelSpec> builtin_local_model_specs();

LocalModelManager new_local_model_manager(std::filesystem::path models_dir);

// The first spec whose name equals `name` ignoring ASCII case; null when none does.
const LocalModelSpec* find_local_model_spec(const LocalModelManager& manager,
                                            std::string_view name);

}  // namespace kel::inference
