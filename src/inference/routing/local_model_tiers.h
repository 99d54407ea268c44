// Local model tiers: which built-in local models are downloaded, and the small local model
// that a classification naming no model runs on.
//
// The tiers are "Qwen3-0.6B", "Qwen3-1.7B", "Qwen3-4B", "Qwen3-8B" and "Qwen3-30B-A3B". A
// tier is usable when its "model.gguf" is in the models directory and its size fits the
// memory budget; the choice prefers the starting tier, then larger ones, then smaller ones.
// Only paths are examined: nothing is created or downloaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/inference_result.h"
#include "inference/registry/local_model_manager.h"
#include "inference/routing/hardware_profile.h"

namespace kel::inference {

// One entry per built-in spec, in the table's order.
std::vector<formats::LocalModelInfo> local_model_file_inventory(const LocalModelManager& manager);

// The starting name unchanged when no tier is usable.
std::string select_local_tier_model(std::string_view start, std::uint64_t budget_mb,
                                    const LocalModelManager& manager);

// The tier choice from "Qwen3-0.6B" within the host's budget.
std::string route_small_task_model(const HardwareProfile& hardware,
                                   const LocalModelManager& manager);

}  // namespace kel::inference
