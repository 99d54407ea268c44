// MonotonicClock: the clock of elapsed times (cache lifetimes, token refills).
//
// The engine reads it through this interface so that tests can drive time;
// `steady_monotonic_clock()` is the process's steady clock.
// Thread safety: implementations must be safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace kel::engine {

using MonotonicTime = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonotonicTime now() const = 0;
};

std::shared_ptr<const MonotonicClock> steady_monotonic_clock();

// A clock that moves only when told to (tests).
class ManualMonotonicClock final : public MonotonicClock {
 public:
  MonotonicTime now() const override {
    return MonotonicTime(std::chrono::nanoseconds(nanos_.load()));
  }
  void advance(std::chrono::nanoseconds step) { nanos_.fetch_add(step.count()); }

 private:
  std::atomic<std::int64_t> nanos_{1'000'000'000};
};

}  // namespace kel::engine
