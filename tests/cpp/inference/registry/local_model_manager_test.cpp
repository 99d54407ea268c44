/*
 * Checks the fixed table of local Qwen3 models that a manager is created with, and the lookup of a
 * table row by model name. The directory given to the manager is merely stored, so no files are
 * needed.
 */
#include "inference/registry/local_model_manager.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::inference {
namespace {

TEST(LocalModelManager, TableOrderAndRoles) {
  const LocalModelManager manager = new_local_model_manager("/m");
  EXPECT_EQ(manager.models_dir, "/m");
  std::string names;
  // Joining the names with commas checks number, order and spelling in one comparison.
  for (const LocalModelSpec& spec : manager.specs) names += std::string(spec.name) + ",";
  EXPECT_EQ(names, "Qwen3-Embedding-0.6B,Qwen3-0.6B,Qwen3-1.7B,Qwen3-4B,Qwen3-8B,Qwen3-30B-A3B,");
  EXPECT_EQ(manager.specs.front().role, formats::LocalModelRole::embedding);
  EXPECT_EQ(manager.specs.back().role, formats::LocalModelRole::expert);
  EXPECT_EQ(manager.specs.back().param_count, "30B (3B active)");
  EXPECT_EQ(manager.specs.back().quantized_size_mb, 17000u);
}

TEST(LocalModelManager, FindIgnoresAsciiCaseOnly) {
  const LocalModelManager manager = new_local_model_manager("/m");
  // A null second value means that no row may match. Trailing spaces, prefixes and the empty
  // string all fail, so the match is on the whole name.
  const std::pair<const char*, const char*> cases[] = {
      {"qwen3-4b", "Qwen3-4B"},
      {"QWEN3-0.6B", "Qwen3-0.6B"},
      {"Qwen3-4B ", nullptr},
      {"Qwen3-4", nullptr},
      {"", nullptr},
      {"qwen3-30b-a3b", "Qwen3-30B-A3B"},
  };
  for (const auto& [query, expected] : cases) {
    const LocalModelSpec* spec = find_local_model_spec(manager, query);
    if (expected == nullptr) {
      EXPECT_EQ(spec, nullptr) << query;
    } else {
      ASSERT_NE(spec, nullptr) << query;
      EXPECT_EQ(spec->name, expected);
    }
  }
}

}  // namespace
}  // namespace kel::inference
