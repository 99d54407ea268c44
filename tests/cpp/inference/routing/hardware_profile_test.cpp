/*
 * Checks that the detected profile pairs real host facts with fixed memory and model figures, and
 * that the context limit stays between 2048 and 131072 tokens.
 */
#include "inference/routing/hardware_profile.h"

#include <gtest/gtest.h>

namespace kel::inference {
namespace {

TEST(HardwareProfile, RealHostWithTheFixedFigures) {
  const HardwareProfile profile = detect_hardware_profile();
  EXPECT_EQ(profile.os, "linux");
  EXPECT_FALSE(profile.arch.empty());
  EXPECT_GE(profile.cpu_count, 1u);
  EXPECT_EQ(profile.total_memory_mb, 8192u);
  EXPECT_EQ(profile.default_local_model, "Qwen3-4B");
  EXPECT_EQ(profile.max_context_tokens, 131072u);
  EXPECT_EQ(profile.model_memory_budget_mb, 4215u);
}

TEST(HardwareProfile, ContextIsClamped) {
  // At 8192 MB each of these reaches the upper limit, including a name that is not a known model.
  for (std::string_view model : {"Qwen3-4B", "Qwen3-8B", "Qwen3-0.6B", "other"}) {
    EXPECT_EQ(max_context_tokens_for(model, 8192), 131072u) << model;
  }
  EXPECT_EQ(max_context_tokens_for("Qwen3-8B", 4900 + 1024 + 1), 2048u);  // 1000 raised
  EXPECT_EQ(max_context_tokens_for("Qwen3-8B", 10), 2048u);               // negative raised
}

}  // namespace
}  // namespace kel::inference
