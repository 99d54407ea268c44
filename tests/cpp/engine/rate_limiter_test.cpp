// Rate limiter: token arithmetic, refused limits, and waiting for a token.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/rate_limiter.h"

namespace kel::engine {
namespace {

using namespace std::chrono_literals;

const MonotonicTime t0{std::chrono::seconds(10)};

TEST(TokenBucket, GrantsCapacityThenWaits) {
  TokenBucket bucket = token_bucket_new(3, 1.0, t0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(token_bucket_try_acquire(bucket, t0));
  EXPECT_FALSE(token_bucket_try_acquire(bucket, t0));
  // The bucket is empty at t0; 100 ms at one token a second bring 0.1, and the missing 0.9 takes
  // 0.9 s.
  EXPECT_DOUBLE_EQ(token_bucket_wait_secs(bucket, t0 + 100ms), 0.9);
}

TEST(TokenBucket, WaitTakesNoTokenAndRefillStopsAtCapacity) {
  TokenBucket bucket = token_bucket_new(3, 1.0, t0);
  bucket.tokens = 2.5;
  EXPECT_EQ(token_bucket_wait_secs(bucket, t0), 0.0);
  EXPECT_GE(bucket.tokens, 2.5);
  token_bucket_wait_secs(bucket, t0 + std::chrono::hours(1000));
  EXPECT_EQ(bucket.tokens, 3.0);
  bucket.tokens = 0.4;
  bucket.refill_per_sec = 2.0;
  // The call above, at this same time, has already taken in the refill, so no time has passed
  // since and 0.4 stands: (1 - 0.4) / 2 = 0.3 s.
  EXPECT_DOUBLE_EQ(token_bucket_wait_secs(bucket, t0 + std::chrono::hours(1000)), 0.3);
}

TEST(TokenBucket, OverflowingRefillFillsToCapacity) {
  TokenBucket bucket = token_bucket_new(2, std::numeric_limits<double>::max(), t0);
  bucket.tokens = 0;
  // The largest double times 3600 s is infinite; capped at the capacity of 2, less the token
  // taken, it leaves 1.
  EXPECT_TRUE(token_bucket_try_acquire(bucket, t0 + std::chrono::hours(1)));
  EXPECT_EQ(bucket.tokens, 1.0);
}

TEST(RateLimiter, RefusesLimitsThatCouldNeverRefill) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint32_t max_calls;
    double per_secs;
    bool accepted;
  };
  // The refill rate has to be finite and above zero: 1 / 1e-320 overflows to infinity and is
  // refused, while 1 / 1e300 is tiny but positive and passes.
  const Case cases[] = {{1, 1.0, true},  {5, 0.5, true},     {0, 1.0, false},
                        {1, 0.0, false}, {1, -1.0, false},   {1, inf, false},
                        {1, NAN, false}, {1, 1e-320, false}, {1, 1e300, true}};
  RateLimiter limiter;
  for (const Case& c : cases) {
    auto status = async::block_on(limiter.set_limit("t", {c.max_calls, c.per_secs}));
    // The outer result is that of the event loop, the inner one the limiter's verdict.
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->ok(), c.accepted) << c.max_calls << " per " << c.per_secs;
    if (!status->ok()) {
      EXPECT_NE(status->error().find("'t'"), std::string::npos);
    }
  }
}

TEST(RateLimiter, AcquireWaitsForRefillAndPassesUnlimitedTools) {
  RateLimiter limiter;
  // Two calls per 0.02 s refill 100 tokens a second, so three waits take about 30 ms; the check
  // below leaves 1 ms of slack.
  ASSERT_TRUE(async::block_on(limiter.set_limit("limited", {2, 0.02})).value().ok());
  auto body = [&]() -> async::Task<void> {
    for (int i = 0; i < 100; ++i) co_await limiter.acquire("free");
    for (int i = 0; i < 5; ++i) co_await limiter.acquire("limited");
  };
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(async::block_on(body()).ok());
  // Two pass at once, the other three one every 10 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
}

}  // namespace
}  // namespace kel::engine
