// Circuit breakers: one per model id, keeping a model out of routing after repeated failures.
//
// A closed breaker opens after `failure_threshold` consecutive failures and refuses calls for
// `cooldown_secs`; the first admission check after that moves it to half-open and admits that
// one call as a probe, whose recorded outcome closes or re-opens it. A probe that never gets an
// outcome (its model was admitted but not called) does not block the model for ever: after
// another `cooldown_secs` in half-open one new probe is admitted. Time is the wall clock of
// `core::now_unix_seconds` (injectable with `core::ScopedClock`); a clock before 1970 reads as 0.
//
// The plain functions work on a registry that the caller has locked. `SharedBreakerRegistry`
// is the one registry of an inference engine, shared by its router and the engine: its mutex
// is held only for one get-or-insert and one check or record. When a holder throws, the
// registry is marked broken; from then on admission checks admit every model and outcomes are
// no longer recorded. Nothing is saved: breakers start afresh with every registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kel::inference {

enum class CircuitState : std::uint8_t { Closed, Open, HalfOpen };

struct CircuitBreaker {
  std::uint64_t cooldown_secs = 300;
  std::uint64_t opened_at = 0;     // Unix seconds of the last opening; 0 before the first
  std::uint64_t half_open_at = 0;  // Unix seconds of the last probe admitted
  std::uint32_t consecutive_failures = 0;
  std::uint32_t failure_threshold = 3;
  std::uint32_t trips = 0;
  CircuitState state = CircuitState::Closed;
};

struct CircuitBreakerRegistry {
  std::map<std::string, CircuitBreaker, std::less<>> breakers;  // never shrinks
  std::uint64_t default_cooldown_secs = 300;
  std::uint32_t default_failure_threshold = 3;
};

// The model's breaker, created closed with the registry's defaults when absent.
CircuitBreaker& breaker_for_model(CircuitBreakerRegistry& registry, std::string_view model_id);

// Whether a call may go to the model; may admit the probe (Open → HalfOpen).
bool circuit_breaker_allow(CircuitBreaker& breaker);
void breaker_record_failure(CircuitBreaker& breaker);
void breaker_record_success(CircuitBreaker& breaker);

void circuit_breaker_record_failure(CircuitBreakerRegistry& registry, std::string_view model_id);
void circuit_breaker_record_success(CircuitBreakerRegistry& registry, std::string_view model_id);

class SharedBreakerRegistry {
 public:
  SharedBreakerRegistry() = default;
  SharedBreakerRegistry(const SharedBreakerRegistry&) = delete;
  SharedBreakerRegistry& operator=(const SharedBreakerRegistry&) = delete;

  // The candidate filter's check: true when the registry is broken or the breaker admits.
  bool admits(std::string_view model_id);
  // The engine's record after one attempt on a model. A failure counts twice when its text
  // holds "API returned 4" (a client error of a remote provider) and names no rate limit
  // (`names_rate_limit`).
  void record_success(std::string_view model_id);
  void record_failure(std::string_view model_id, std::string_view error_text);

  // Runs `fn` on the registry under the mutex and returns true, unless the registry is broken
  // (then `fn` is not run). An exception from `fn` marks the registry broken and is absorbed:
  // the result is then false and no error reaches the caller.
  bool with_registry(const std::function<void(CircuitBreakerRegistry&)>& fn);
  bool broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  CircuitBreakerRegistry registry_;
  std::atomic<bool> broken_{false};
};

using BreakerRegistryHandle = std::shared_ptr<SharedBreakerRegistry>;

}  // namespace kel::inference
