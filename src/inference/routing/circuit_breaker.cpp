/*
 * Decides whether a model may be called and moves its breaker between states as outcomes arrive.
 * An admission check and the later record of success or failure meet on one breaker, found by
 * model id, so an outcome has to be recorded under the id that was admitted. The shared registry
 * runs both steps under its mutex, which lets the plain functions change state without locking.
 * Time alone changes nothing: an open breaker stays open until an admission check finds its
 * cooldown over.
 */
#include "inference/routing/circuit_breaker.h"

#include "core/saturating.h"
#include "core/time.h"
#include "core/trace.h"
#include "inference/routing/rate_limit_text.h"

namespace kel::inference {
namespace {

constexpr std::string_view kTarget = "kel_inference::adaptive_router";

// Whole seconds from `since` to now; 0 when the clock reads earlier (or not at all).
std::uint64_t seconds_since(std::uint64_t since) {
  const std::uint64_t now = core::now_unix_seconds();
  return now > since ? now - since : 0;
}

// Restarts the cooldown but leaves `consecutive_failures` as it is, so the count runs on through
// failed probes until a success clears it.
void open_breaker(CircuitBreaker& breaker) {
  breaker.state = CircuitState::Open;
  breaker.opened_at = core::now_unix_seconds();
  core::increment_saturating(breaker.trips);
}

}  // namespace

CircuitBreaker& breaker_for_model(CircuitBreakerRegistry& registry, std::string_view model_id) {
  auto it = registry.breakers.find(model_id);
  if (it != registry.breakers.end()) return it->second;
  // The defaults are copied in at creation, so changing the registry's defaults later does not
  // reach existing breakers.
  CircuitBreaker fresh;
  fresh.cooldown_secs = registry.default_cooldown_secs;
  fresh.failure_threshold = registry.default_failure_threshold;
  return registry.breakers.emplace(std::string(model_id), fresh).first->second;
}

bool circuit_breaker_allow(CircuitBreaker& breaker) {
  switch (breaker.state) {
    case CircuitState::Closed:
      return true;
    case CircuitState::HalfOpen:
      // A probe admitted a cooldown ago with no outcome since is taken as lost.
      if (seconds_since(breaker.half_open_at) < breaker.cooldown_secs) return false;
      breaker.half_open_at = core::now_unix_seconds();
      core::trace_event(core::TraceLevel::debug, kTarget,
                        "circuit breaker: HalfOpen probe renewed (no outcome recorded)");
      return true;
    case CircuitState::Open:
      // With a cooldown of 300 and an opening at 1000, a check at 1299 is refused and one at 1300
      // becomes the probe.
      if (seconds_since(breaker.opened_at) < breaker.cooldown_secs) return false;
      breaker.state = CircuitState::HalfOpen;
      breaker.half_open_at = core::now_unix_seconds();
      core::trace_event(core::TraceLevel::debug, kTarget,
                        "circuit breaker: Open → HalfOpen (cooldown expired)");
      return true;
  }
  return true;
}

void breaker_record_failure(CircuitBreaker& breaker) {
  // A failure arriving while open is counted but leaves `opened_at` alone, so late results do not
  // stretch the cooldown.
  core::increment_saturating(breaker.consecutive_failures);
  if (breaker.state == CircuitState::Closed) {
    if (breaker.consecutive_failures < breaker.failure_threshold) return;
    open_breaker(breaker);
    core::trace_event(core::TraceLevel::warn, kTarget, "circuit breaker: Closed → Open",
                      {{"failures", breaker.consecutive_failures}, {"trips", breaker.trips}});
  } else if (breaker.state == CircuitState::HalfOpen) {
    open_breaker(breaker);
    core::trace_event(core::TraceLevel::warn, kTarget,
                      "circuit breaker: HalfOpen → Open (probe failed)");
  }
}

void breaker_record_success(CircuitBreaker& breaker) {
  // A late success of a call admitted before the opening must not cut the cooldown short; closing
  // takes a success recorded in half-open.
  if (breaker.state == CircuitState::Open) return;
  breaker.consecutive_failures = 0;
  if (breaker.state == CircuitState::HalfOpen) {
    breaker.state = CircuitState::Closed;
    core::trace_event(core::TraceLevel::info, kTarget,
                      "circuit breaker: HalfOpen → Closed (probe succeeded)");
  }
}

void circuit_breaker_record_failure(CircuitBreakerRegistry& registry, std::string_view model_id) {
  breaker_record_failure(breaker_for_model(registry, model_id));
}

void circuit_breaker_record_success(CircuitBreakerRegistry& registry, std::string_view model_id) {
  breaker_record_success(breaker_for_model(registry, model_id));
}

bool SharedBreakerRegistry::with_registry(const std::function<void(CircuitBreakerRegistry&)>& fn) {
  if (broken()) return false;
  std::lock_guard lock(mutex_);
  try {
    fn(registry_);
  } catch (...) {
    broken_.store(true, std::memory_order_release);
    return false;
  }
  return true;
}

bool SharedBreakerRegistry::admits(std::string_view model_id) {
  // Stays true when `with_registry` skips or abandons the callback, which is how a broken registry
  // admits.
  bool allowed = true;
  with_registry([&](CircuitBreakerRegistry& registry) {
    allowed = circuit_breaker_allow(breaker_for_model(registry, model_id));
  });
  return allowed;
}

void SharedBreakerRegistry::record_success(std::string_view model_id) {
  with_registry([&](CircuitBreakerRegistry& registry) {
    circuit_breaker_record_success(registry, model_id);
  });
}

void SharedBreakerRegistry::record_failure(std::string_view model_id, std::string_view error_text) {
  const bool client_error =
      error_text.find("API returned 4") != std::string_view::npos && !names_rate_limit(error_text);
  with_registry([&](CircuitBreakerRegistry& registry) {
    circuit_breaker_record_failure(registry, model_id);
    // With a threshold of 3, one client error brings the count to 2 and a second one opens the
    // breaker at 3; its extra record then finds the breaker open and just raises the count to 4.
    if (client_error) circuit_breaker_record_failure(registry, model_id);
  });
}

}  // namespace kel::inference
