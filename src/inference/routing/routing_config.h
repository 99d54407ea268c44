// The adaptive router's fixed parts: its configuration, the host profile it was built with,
// and its handle to the circuit-breaker registry it shares with the inference engine.
//
// Nothing here changes after construction; the breakers change only through their registry.
#pragma once

#include <cstdint>
#include <optional>

#include "inference/routing/circuit_breaker.h"
#include "inference/routing/hardware_profile.h"

namespace kel::inference {

struct RoutingConfig {
  std::optional<std::uint64_t> max_latency_ms;
  std::optional<double> max_cost_per_1k_tokens;
  std::uint64_t min_profile_calls = 2;       // calls after which a profile alone is trusted
  double exploration_prior_strength = 2.0;   // weight of the score in the Thompson prior
  std::uint64_t proven_local_min_calls = 8;  // a local model is proven after so many calls
  double proven_local_min_quality = 0.8;     // ... at this quality or better
  bool local_models_enabled = true;
  bool quality_first = true;  // interactive requests prefer frontier models
};

struct AdaptiveRouter {
  HardwareProfile hardware;
  RoutingConfig config;
  BreakerRegistryHandle breakers;
};

// A router with a fresh breaker registry (cooldown 300 s, threshold 3).
AdaptiveRouter adaptive_router_new(HardwareProfile hardware, RoutingConfig config = {});

}  // namespace kel::inference
