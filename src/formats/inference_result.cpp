/*
 * Turns a routing strategy into fixed display text by using the enumerator's value as an array
 * index.
 */
#include "formats/inference_result.h"

#include <array>

namespace kel::formats {

std::string_view routing_strategy_display_name(RoutingStrategy strategy) {
  static constexpr auto names =
      std::to_array<std::string_view>({"SchemaBased", "ProfileBased", "Exploration", "Explicit"});
  // Compares the counts only; the order must be kept in step with the enum by hand.
  static_assert(names.size() == json::EnumTraits<RoutingStrategy>::enumerators);
  return names[static_cast<std::size_t>(strategy)];
}

}  // namespace kel::formats
