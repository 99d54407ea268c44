/*
 * Drives a circuit breaker through its states on a clock the tests move by hand. Three consecutive
 * failures open it, 300 seconds later one probe is admitted, and the outcome of that probe either
 * closes it or opens it for another cooldown. The later tests reach breakers by model id through a
 * registry, then through a shared registry that several threads may ask at once. Breakers read the
 * installed clock, so a test sets the time before it records or asks.
 */
#include "inference/routing/circuit_breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/time.h"
#include "core/trace.h"

namespace kel::inference {
namespace {

constexpr std::int64_t kStart = 1765000000;

// The clock is declared before the guard that installs it, because members are built in order and
// destroyed in reverse. The guard therefore never outlives the clock it refers to.
struct ClockAt {
  core::ManualClock clock{core::Timestamp{kStart, 0}};
  core::ScopedClock installed{clock};
  void at(std::int64_t offset) { clock.set(core::Timestamp{kStart + offset, 0}); }
};

// Gives a breaker that opened at offset 0. It also winds the clock back to 0, so callers must set
// their own time afterwards.
CircuitBreaker tripped(ClockAt& time) {
  time.at(0);
  CircuitBreaker breaker;
  for (int i = 0; i < 3; ++i) breaker_record_failure(breaker);
  return breaker;
}

TEST(CircuitBreaker, OpensAfterThreeConsecutiveFailures) {
  ClockAt time;
  CircuitBreaker breaker;
  breaker_record_failure(breaker);
  breaker_record_failure(breaker);
  // The success arrives one failure short of opening and clears the count, so the three failures
  // below start from zero.
  breaker_record_success(breaker);
  EXPECT_EQ(breaker.state, CircuitState::Closed);
  EXPECT_EQ(breaker.consecutive_failures, 0u);

  core::ScopedTraceCapture capture;
  for (int i = 0; i < 3; ++i) breaker_record_failure(breaker);
  EXPECT_EQ(breaker.state, CircuitState::Open);
  EXPECT_EQ(breaker.trips, 1u);
  EXPECT_EQ(breaker.opened_at, static_cast<std::uint64_t>(kStart));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "circuit breaker: Closed → Open");
  EXPECT_EQ(events[0].target, "kel_inference::adaptive_router");
  EXPECT_EQ(events[0].fields, (std::vector<core::TraceField>{{"failures", std::uint64_t{3}},
                                                             {"trips", std::uint64_t{1}}}));

  // Failures while open keep counting but report nothing; a success changes nothing.
  breaker_record_failure(breaker);
  breaker_record_success(breaker);
  EXPECT_EQ(breaker.consecutive_failures, 4u);
  EXPECT_EQ(breaker.state, CircuitState::Open);
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST(CircuitBreaker, CooldownAdmitsOneProbe) {
  ClockAt time;
  CircuitBreaker breaker = tripped(time);
  // One second short of the cooldown. The limit is inclusive, so offset 300 already admits.
  time.at(299);
  EXPECT_FALSE(circuit_breaker_allow(breaker));
  EXPECT_EQ(breaker.state, CircuitState::Open);
  time.at(300);
  EXPECT_TRUE(circuit_breaker_allow(breaker));
  EXPECT_EQ(breaker.state, CircuitState::HalfOpen);
  EXPECT_FALSE(circuit_breaker_allow(breaker));
  // The probe was admitted at 300, so only 299 seconds have passed since then.
  time.at(599);
  EXPECT_FALSE(circuit_breaker_allow(breaker));  // the probe may still be under way
}

TEST(CircuitBreaker, ProbeOutcomeDecides) {
  ClockAt time;
  CircuitBreaker failed = tripped(time);
  time.at(400);
  ASSERT_TRUE(circuit_breaker_allow(failed));
  // A single failed probe reopens the breaker, without needing three failures again.
  breaker_record_failure(failed);
  EXPECT_EQ(failed.state, CircuitState::Open);
  EXPECT_EQ(failed.trips, 2u);
  EXPECT_EQ(failed.opened_at, static_cast<std::uint64_t>(kStart + 400));
  // The cooldown now runs from 400, so 699 is still one second short.
  time.at(699);
  EXPECT_FALSE(circuit_breaker_allow(failed));  // the cooldown starts again

  // This moves the clock from 699 back to 0, and offset 300 is then exactly one cooldown after the
  // new opening.
  CircuitBreaker succeeded = tripped(time);
  time.at(300);
  ASSERT_TRUE(circuit_breaker_allow(succeeded));
  breaker_record_success(succeeded);
  EXPECT_EQ(succeeded.state, CircuitState::Closed);
  EXPECT_EQ(succeeded.consecutive_failures, 0u);
  // After a reset the next opening again reports 3 failures.
  core::ScopedTraceCapture capture;
  for (int i = 0; i < 3; ++i) breaker_record_failure(succeeded);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].fields[0], (core::TraceField{"failures", std::uint64_t{3}}));
}

TEST(CircuitBreaker, UnusedProbeIsRenewedAfterTheCooldown) {
  ClockAt time;
  CircuitBreaker breaker = tripped(time);
  time.at(300);
  ASSERT_TRUE(circuit_breaker_allow(breaker));  // admitted, but the model is never called
  time.at(599);
  EXPECT_FALSE(circuit_breaker_allow(breaker));
  // The probe from 300 was never reported, so 300 + 300 admits a replacement. Without this renewal
  // a caller that drops its probe would block the model for good.
  time.at(600);
  EXPECT_TRUE(circuit_breaker_allow(breaker));
  EXPECT_FALSE(circuit_breaker_allow(breaker));
  EXPECT_EQ(breaker.state, CircuitState::HalfOpen);
}

TEST(CircuitBreaker, ClockBeforeTheEpochKeepsAnOpenBreakerOpen) {
  ClockAt time;
  CircuitBreaker breaker = tripped(time);
  // The current time now lies before the opening. The negative difference must not wrap to a huge
  // unsigned number and pass for a finished cooldown.
  time.clock.set(core::Timestamp{-5, 0});
  EXPECT_FALSE(circuit_breaker_allow(breaker));
}

TEST(CircuitBreakerRegistry, RecordingCreatesTheBreaker) {
  CircuitBreakerRegistry registry;
  circuit_breaker_record_failure(registry, "m");
  ASSERT_EQ(registry.breakers.count("m"), 1u);
  EXPECT_EQ(registry.breakers.at("m").consecutive_failures, 1u);
  EXPECT_EQ(registry.breakers.at("m").state, CircuitState::Closed);
  // A success creates an entry just as a failure does, so the registry now holds both models.
  circuit_breaker_record_success(registry, "n");
  EXPECT_EQ(registry.breakers.size(), 2u);
  EXPECT_EQ(breaker_for_model(registry, "n").cooldown_secs, 300u);
}

// The limit is still three, but a client error adds two. The two errors for model a make 4, and
// for model c 2 + 1 reaches exactly 3.
TEST(SharedBreakerRegistry, ClientErrorsCountTwice) {
  ClockAt time;
  SharedBreakerRegistry shared;
  shared.record_failure("a", "API returned 400: bad request");
  shared.record_failure("a", "API returned 404");
  EXPECT_FALSE(shared.admits("a"));
  // A client error from a provider on port 44291 still counts twice: three failures.
  shared.record_failure("c", "API returned 404 Not Found: no route http://127.0.0.1:44291/v1");
  shared.record_failure("c", "timeout");
  EXPECT_FALSE(shared.admits("c"));
  shared.record_failure("b", "API returned 429: slow down");
  shared.record_failure("b", "timeout");
  EXPECT_TRUE(shared.admits("b"));  // 429 counts once: two failures
  // Clears the two failures of b, so the two that follow stay below the limit.
  shared.record_success("b");
  shared.record_failure("b", "x");
  shared.record_failure("b", "x");
  EXPECT_TRUE(shared.admits("b"));
}

TEST(SharedBreakerRegistry, ConcurrentChecksAdmitOneProbe) {
  ClockAt time;
  SharedBreakerRegistry shared;
  for (int i = 0; i < 3; ++i) shared.record_failure("m", "x");
  // Set before the threads start and not moved again, so the probe cannot be renewed while they
  // run.
  time.at(300);
  std::atomic<int> admitted{0};
  std::vector<std::thread> routers;
  for (int t = 0; t < 8; ++t) {
    routers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (shared.admits("m")) ++admitted;
      }
    });
  }
  for (std::thread& router : routers) router.join();
  // Of 400 checks in 8 threads exactly one may succeed, which holds only if testing and marking
  // the probe are a single step under the lock.
  EXPECT_EQ(admitted.load(), 1);
}

// An exception inside the callback does not escape. The call returns false and the registry stays
// broken: later callbacks are not run, and even a model whose breaker was open is admitted, so
// routing goes on without breakers.
TEST(SharedBreakerRegistry, AHolderThatThrowsBreaksItAndEveryModelIsAdmitted) {
  ClockAt time;
  SharedBreakerRegistry shared;
  shared.record_failure("a", "API returned 401");
  shared.record_failure("a", "API returned 401");
  ASSERT_FALSE(shared.admits("a"));
  EXPECT_FALSE(
      shared.with_registry([](CircuitBreakerRegistry&) { throw std::runtime_error("x"); }));
  EXPECT_TRUE(shared.broken());
  EXPECT_TRUE(shared.admits("a"));
  bool ran = false;
  EXPECT_FALSE(shared.with_registry([&](CircuitBreakerRegistry&) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kel::inference
