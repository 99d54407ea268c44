// The host as local-model routing sees it: the real operating system, architecture and
// processor count, and fixed figures for memory (8192 MB in all, a 4215 MB budget for one local
// model) and for the default local model ("Qwen3-4B"). Nothing else is probed, so the
// routing of a host does not depend on its free memory at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::inference {

struct HardwareProfile {
  std::string os;
  std::string arch;
  std::uint64_t cpu_count = 1;
  std::uint64_t total_memory_mb = 8192;
  std::string default_local_model = "Qwen3-4B";
  std::uint64_t max_context_tokens = 131072;
  std::uint64_t model_memory_budget_mb = 4215;
};

// Never fails; a processor count the system does not report gives 1.
HardwareProfile detect_hardware_profile();

// Context a local model leaves room for in `total_memory_mb`, in tokens, kept within
// 2048 to 131072.
std::uint64_t max_context_tokens_for(std::string_view default_local_model,
                                     std::uint64_t total_memory_mb);

}  // namespace kel::inference
