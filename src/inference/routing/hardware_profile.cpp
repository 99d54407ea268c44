/*
 * Builds the host profile from system calls and the struct's fixed defaults, then derives the
 * context limit from that profile's own model name and memory figure.
 */
#include "inference/routing/hardware_profile.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kel::inference {
namespace {

struct ContextCost {
  double model_size_mb;
  double mb_per_1k_tokens;
};

ContextCost context_cost(std::string_view model) {
  if (model == "Qwen3-4B") return {2500, 0.5};
  if (model == "Qwen3-8B") return {4900, 1.0};
  // Names other than the two above, unknown ones included, get these figures.
  return {650, 0.1};
}

std::string machine_architecture() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

}  // namespace

std::uint64_t max_context_tokens_for(std::string_view default_local_model,
                                     std::uint64_t total_memory_mb) {
  const ContextCost cost = context_cost(default_local_model);
  // Computed in doubles so that a model larger than the memory goes negative instead of wrapping.
  // "Qwen3-4B" in 3550 MB leaves 26 MB, giving 52000 tokens; in 8192 MB it gives 9336000, clamped
  // to 131072.
  const double free_mb = static_cast<double>(total_memory_mb) - cost.model_size_mb - 1024;
  const double tokens = free_mb / cost.mb_per_1k_tokens * 1000;
  std::uint64_t whole = 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so it is capped first.
  if (tokens >= 18446744073709551616.0) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (tokens > 0) {
    whole = static_cast<std::uint64_t>(tokens);
  }
  return std::clamp<std::uint64_t>(whole, 2048, 131072);
}

HardwareProfile detect_hardware_profile() {
  HardwareProfile profile;
  profile.os = "linux";
  profile.arch = machine_architecture();
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  profile.cpu_count = online > 0 ? static_cast<std::uint64_t>(online) : 1;
  profile.max_context_tokens =
      max_context_tokens_for(profile.default_local_model, profile.total_memory_mb);
  return profile;
}

}  // namespace kel::inference
