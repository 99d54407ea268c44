/*
 * Builds a router around its own new breaker registry, which copies of the router share.
 */
#include "inference/routing/routing_config.h"

#include <utility>

namespace kel::inference {

AdaptiveRouter adaptive_router_new(HardwareProfile hardware, RoutingConfig config) {
  return AdaptiveRouter{std::move(hardware), config, std::make_shared<SharedBreakerRegistry>()};
}

}  // namespace kel::inference
