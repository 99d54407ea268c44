/*
 * Holds the fixed table of downloadable models and answers lookups by name. A new manager copies
 * the rows into its own vector, and a search scans that vector from the front, not the constant
 * table.
 */
#include "inference/registry/local_model_manager.h"

#include <array>

#include "core/text_match.h"

namespace kel::inference {

namespace {

using formats::LocalModelRole;

// The strings are literals, so the views stay valid in copied rows. A seventh row needs the 6
// raised, while a count above the number of rows would leave a spec with an empty name.
constexpr std::array<LocalModelSpec, 6> kBuiltinSpecs{{
    {"Qwen3-Embedding-0.6B", "Qwen/Qwen3-Embedding-0.6B-GGUF", "Qwen3-Embedding-0.6B-Q8_0.gguf",
     "Qwen/Qwen3-Embedding-0.6B", "0.6B", 639, LocalModelRole::embedding},
    {"Qwen3-0.6B", "Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", "Qwen/Qwen3-0.6B", "0.6B", 650,
     LocalModelRole::small},
    {"Qwen3-1.7B", "Qwen/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf", "Qwen/Qwen3-1.7B", "1.7B", 1800,
     LocalModelRole::medium},
    {"Qwen3-4B", "Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", "Qwen/Qwen3-4B", "4B", 2500,
     LocalModelRole::medium},
    {"Qwen3-8B", "Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Qwen/Qwen3-8B", "8B", 4900,
     LocalModelRole::large},
    {"Qwen3-30B-A3B", "Qwen/Qwen3-30B-A3B-GGUF", "Qwen3-30B-A3B-Q4_K_M.gguf", "Qwen/Qwen3-30B-A3B",
     "30B (3B active)", 17000, LocalModelRole::expert},
}};

}  // namespace

std::span<const LocalModelSpec> builtin_local_model_specs() {
  return kBuiltinSpecs;
}

LocalModelManager new_local_model_manager(std::filesystem::path models_dir) {
  return {std::move(models_dir), {kBuiltinSpecs.begin(), kBuiltinSpecs.end()}};
}

// The result points into `manager.specs`, so it must not outlive the manager. "qwen3-4b" finds
// "Qwen3-4B".
const LocalModelSpec* find_local_model_spec(const LocalModelManager& manager,
                                            std::string_view name) {
  for (const LocalModelSpec& spec : manager.specs) {
    if (core::equal_ignoring_ascii_case(spec.name, name)) return &spec;
  }
  return nullptr;
}

}  // namespace kel::inference
