#include "memgine/memgine_config.h"

#include <charconv>
#include <cmath>
#include <string>

namespace kel::memgine {

namespace {

// The shortest decimal that reads back to the same double, never with an exponent.
std::string shortest_fixed(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

}  // namespace

Status validate(const MemgineConfig& config) {
  double sum =
      ((config.knowledge_fraction + config.identity_fraction) + config.conversation_fraction) +
      config.environment_fraction;
  if (std::fabs(sum - 1.0) > 0.01)
    return Err("Layer fractions must sum to 1.0, got " + shortest_fixed(sum));
  if (config.soft_threshold >= config.hard_threshold)
    return Err(std::string("Soft threshold must be < hard threshold"));
  return {};
}

}  // namespace kel::memgine
