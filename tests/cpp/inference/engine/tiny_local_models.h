// Tiny local models in the directories of built-in models, for the engine's local operations:
// a generation model (its answer made predictable by a favoured token) and an embedding model.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tiny_qwen3.h"
#include "tiny_tokenizer.h"

namespace kel::inference::testing {

inline fixtures::TinyQwen3Spec tiny_generation_spec() {
  fixtures::TinyQwen3Spec spec;
  spec.context_length = 1024;
  spec.keep_reference = false;
  return spec;
}

// A generation model whose every greedy step picks `token`.
inline fixtures::TinyQwen3Spec favouring(std::uint32_t token) {
  fixtures::TinyQwen3Spec spec = tiny_generation_spec();
  spec.favoured_token = token;
  spec.favour = 40.0f;
  return spec;
}

inline fixtures::TinyQwen3Spec tiny_embedding_spec() {
  fixtures::TinyQwen3Spec spec;
  spec.output_weight = false;
  spec.context_length = 256;
  spec.keep_reference = false;
  return spec;
}

// Writes "model.gguf" and "tokenizer.json" into `models_dir / name`.
inline void install_tiny_model(const std::filesystem::path& models_dir, const std::string& name,
                               const fixtures::TinyQwen3Spec& spec) {
  const auto dir = models_dir / name;
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(fixtures::write_tiny_qwen3(spec, (dir / "model.gguf").string()).ok());
  std::ofstream(dir / "tokenizer.json") << fixtures::tiny_tokenizer_json();
}

}  // namespace kel::inference::testing
