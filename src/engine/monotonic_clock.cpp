/*
 * Supplies the process-wide steady clock, which wall-clock adjustments do not move, as one
 * stateless object built on first use.
 */
#include "engine/monotonic_clock.h"

namespace kel::engine {
namespace {

class SteadyClock final : public MonotonicClock {
 public:
  MonotonicTime now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const MonotonicClock> steady_monotonic_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace kel::engine
