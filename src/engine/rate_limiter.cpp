/*
 * Paces tool calls with fractional token buckets that are refilled only when somebody looks at
 * them, so no timer runs. set_limit checks a limit and stores a bucket for it; acquire then loops,
 * taking a token if it can, otherwise working out the shortfall under the lock and sleeping
 * outside it.
 */
#include "engine/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace kel::engine {
namespace {

// A reading at or before the start counts as no time. Whole seconds and the nanosecond remainder
// are converted apart: 1.5 s becomes 1 + 500000000 / 1e9.
double seconds_between(MonotonicTime from, MonotonicTime to) {
  if (to <= from) return 0.0;
  const auto elapsed = to - from;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

void refill(TokenBucket& bucket, MonotonicTime now) {
  const double filled =
      bucket.tokens + seconds_between(bucket.last_refill, now) * bucket.refill_per_sec;
  bucket.tokens = std::isnan(filled) ? bucket.capacity : std::min(bucket.capacity, filled);
  // Never moves backward, otherwise an older reading would let the same interval be credited
  // twice.
  bucket.last_refill = std::max(bucket.last_refill, now);
}

// The sleep for a wait in seconds: at least 1 ns (so the caller yields), at
// most RateLimiter::kMaxSleep.
std::chrono::nanoseconds bounded_sleep(double secs) {
  const double limit = static_cast<double>(RateLimiter::kMaxSleep.count());
  const double clamped = std::isnan(secs) ? 0.0 : std::clamp(secs, 0.0, limit);
  return std::max(std::chrono::nanoseconds(1),
                  std::chrono::nanoseconds(static_cast<std::int64_t>(clamped * 1e9)));
}

}  // namespace

TokenBucket token_bucket_new(double capacity, double refill_per_sec, MonotonicTime now) {
  return TokenBucket{capacity, capacity, refill_per_sec, now};
}

bool token_bucket_try_acquire(TokenBucket& bucket, MonotonicTime now) {
  refill(bucket, now);
  if (bucket.tokens < 1.0) return false;
  bucket.tokens -= 1.0;
  return true;
}

double token_bucket_wait_secs(TokenBucket& bucket, MonotonicTime now) {
  refill(bucket, now);
  if (bucket.tokens >= 1.0) return 0.0;
  // At 0.2 tokens a second with 0.25 left, the wait is 0.75 / 0.2 = 3.75 s. The division relies on
  // set_limit having refused a zero rate.
  return (1.0 - bucket.tokens) / bucket.refill_per_sec;
}

RateLimiter::RateLimiter(std::shared_ptr<const MonotonicClock> clock) : clock_(std::move(clock)) {}

async::Task<Status> RateLimiter::set_limit(std::string tool, ir::RateLimit limit) {
  const double capacity = static_cast<double>(limit.max_calls);
  const double refill_per_sec = capacity / limit.per_secs;
  // The negated comparisons also catch NaN. The quotient is tested separately because it can
  // overflow although both inputs are valid, as 1 / 1e-320 does.
  if (limit.max_calls == 0 || !std::isfinite(limit.per_secs) || !(limit.per_secs > 0.0) ||
      !std::isfinite(refill_per_sec) || !(refill_per_sec > 0.0)) {
    co_return Err(
        "invalid rate limit for tool '" + tool +
        "': max_calls must be at least 1 and per_secs a positive finite number of seconds");
  }
  auto guard = co_await mutex_.lock();
  buckets_.insert_or_assign(std::move(tool),
                            token_bucket_new(capacity, refill_per_sec, clock_->now()));
  co_return Status{};
}

async::Task<void> RateLimiter::acquire(std::string tool) {
  for (;;) {
    double wait = 0.0;
    {
      auto guard = co_await mutex_.lock();
      // Looked up afresh on each pass, since set_limit may have replaced the bucket during the
      // sleep.
      auto bucket = buckets_.find(tool);
      if (bucket == buckets_.end()) co_return;
      // Both bucket calls share one reading, so the second refill adds nothing and the wait
      // matches the failed attempt.
      const MonotonicTime now = clock_->now();
      if (token_bucket_try_acquire(bucket->second, now)) co_return;
      wait = token_bucket_wait_secs(bucket->second, now);
    }
    co_await async::sleep(bounded_sleep(wait));
  }
}

}  // namespace kel::engine
