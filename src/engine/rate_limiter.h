// RateLimiter: one token bucket per tool, and the wait for a token.
//
// A bucket holds up to `capacity` tokens (the limit's max_calls) and refills
// continuously at max_calls / per_secs tokens a second, computed lazily from
// the elapsed monotonic time. `acquire` returns once a token was taken, or at
// once for a tool without a bucket.
//
// Soundness:
// - A limit that could never refill (max_calls 0, or per_secs not a positive
//   finite number, or a refill rate that is not a positive finite number) is
//   refused when it is set, so no caller can wait forever on it.
// - Every wait is bounded: one sleep lasts at most kMaxSleep, after which the
//   caller simply tries again; waits are computed in saturating arithmetic.
// - A refill that overflows or is not a number fills the bucket to capacity.
//
// Thread safety: `set_limit` and `acquire` may run concurrently from any task.
// One asynchronous mutex guards the bucket table; it is held for one lookup
// and one bucket operation, never across a sleep. Waiters are not queued:
// whoever comes first after a refill takes the token.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/async/async.h"
#include "core/result.h"
#include "engine/monotonic_clock.h"
#include "ir/tool_schema.h"

namespace kel::engine {

struct TokenBucket {
  double tokens = 0.0;
  double capacity = 0.0;
  double refill_per_sec = 0.0;
  MonotonicTime last_refill;
};

// A full bucket.
TokenBucket token_bucket_new(double capacity, double refill_per_sec, MonotonicTime now);
// Refills, then takes one token when at least one is there.
bool token_bucket_try_acquire(TokenBucket& bucket, MonotonicTime now);
// Refills, then the seconds until one token is there (0 when one is); takes none.
double token_bucket_wait_secs(TokenBucket& bucket, MonotonicTime now);

class RateLimiter {
 public:
  static constexpr std::chrono::seconds kMaxSleep{60};

  explicit RateLimiter(std::shared_ptr<const MonotonicClock> clock = steady_monotonic_clock());

  // Gives the tool a new full bucket for the limit, replacing an earlier one;
  // refuses a limit that could never refill.
  async::Task<Status> set_limit(std::string tool, ir::RateLimit limit);
  async::Task<void> acquire(std::string tool);

 private:
  std::shared_ptr<const MonotonicClock> clock_;
  async::Mutex mutex_;
  std::unordered_map<std::string, TokenBucket> buckets_;
};

}  // namespace kel::engine
