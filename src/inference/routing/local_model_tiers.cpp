/*
 * Picks a local model by checking which model files exist and walking a fixed ladder of names. A
 * selection takes one inventory of the disk at its start and tests every candidate against it, so
 * files that appear or vanish meanwhile do not affect that choice.
 */
#include "inference/routing/local_model_tiers.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "core/trace.h"

namespace kel::inference {
namespace {

// The order is the search order: a higher index counts as the larger tier.
constexpr std::array<std::string_view, 5> kTiers = {"Qwen3-0.6B", "Qwen3-1.7B", "Qwen3-4B",
                                                    "Qwen3-8B", "Qwen3-30B-A3B"};

// An unknown name maps to 0, as the first tier does, so the search then covers the whole ladder
// upward.
std::size_t tier_index(std::string_view name) {
  for (std::size_t i = 1; i < kTiers.size(); ++i) {
    if (kTiers[i] == name) return i;
  }
  return 0;
}

bool usable(const std::vector<formats::LocalModelInfo>& inventory, std::string_view name,
            std::uint64_t budget_mb) {
  for (const formats::LocalModelInfo& info : inventory) {
    if (info.name == name) return info.downloaded && info.quantized_size_mb <= budget_mb;
  }
  return false;
}

}  // namespace

std::vector<formats::LocalModelInfo> local_model_file_inventory(const LocalModelManager& manager) {
  std::vector<formats::LocalModelInfo> inventory;
  inventory.reserve(manager.specs.size());
  for (const LocalModelSpec& spec : manager.specs) {
    formats::LocalModelInfo info;
    info.name = std::string(spec.name);
    info.hf_repo = std::string(spec.hf_repo);
    info.hf_filename = std::string(spec.hf_filename);
    info.tokenizer_repo = std::string(spec.tokenizer_repo);
    info.role = spec.role;
    info.param_count = std::string(spec.param_count);
    info.quantized_size_mb = spec.quantized_size_mb;
    // The error code keeps `exists` from throwing; a path that cannot be examined counts as not
    // downloaded.
    std::error_code ec;
    info.downloaded =
        std::filesystem::exists(manager.models_dir / spec.name / "model.gguf", ec) && !ec;
    inventory.push_back(std::move(info));
  }
  return inventory;
}

std::string select_local_tier_model(std::string_view start, std::uint64_t budget_mb,
                                    const LocalModelManager& manager) {
  const auto inventory = local_model_file_inventory(manager);
  // Tested by name before the ladder, so a starting model outside `kTiers` can still be chosen if
  // the inventory lists it.
  if (usable(inventory, start, budget_mb)) return std::string(start);
  const std::size_t from = tier_index(start);
  for (std::size_t i = from; i < kTiers.size(); ++i) {
    if (usable(inventory, kTiers[i], budget_mb)) return std::string(kTiers[i]);
  }
  // Decrementing inside the test lets the unsigned index reach 0 without wrapping: from index 2 it
  // tries 1, then 0, and from 0 it tries nothing.
  for (std::size_t i = from; i-- > 0;) {
    if (usable(inventory, kTiers[i], budget_mb)) return std::string(kTiers[i]);
  }
  return std::string(start);
}

std::string route_small_task_model(const HardwareProfile& hardware,
                                   const LocalModelManager& manager) {
  // Starting at the lowest tier leaves just the upward walk. The result can name a model that is
  // not downloaded, since the start comes back when nothing fits.
  std::string selected =
      select_local_tier_model("Qwen3-0.6B", hardware.model_memory_budget_mb, manager);
  core::trace_event(core::TraceLevel::debug, "kel_inference::router",
                    "routed small task (classify)", {{"selected", selected}});
  return selected;
}

}  // namespace kel::inference
