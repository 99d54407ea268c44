#include "formats/inference_result.h"

#include <array>

namespace kel::formats {

std::string_view routing_strategy_display_name(RoutingStrategy strategy) {
  static constexpr std::array<std::string_view, 4> names = {"SchemaBased", "ProfileBased",
                                                            "Exploration", "Explicit"};
  return names[static_cast<std::size_t>(strategy)];
}

}  // namespace kel::formats
