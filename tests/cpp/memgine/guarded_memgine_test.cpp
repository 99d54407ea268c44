// The guarded memory engine: one caller at a time, for as long as its hold lives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "memgine/guarded_memgine.h"
#include "memgine_test_support.h"

namespace kel::memgine {
namespace {

using testing::add_fact;

TEST(GuardedMemgine, KeepsAnotherCallerOutUntilTheHoldEnds) {
  GuardedMemgine guard;
  std::atomic<bool> hold_ended{false};
  std::thread other;
  {
    auto memory = guard.lock();
    other = std::thread([&] {
      auto later = guard.lock();
      EXPECT_TRUE(hold_ended.load());
      EXPECT_EQ(later->fact_count(), 1u);  // the holder's whole operation came first
      add_fact(*later, "b", "k", "second");
    });
    // Gives the other thread time to reach the lock. Correct code passes without the pause; it
    // only makes a lock that lets two callers in likely to be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    add_fact(*memory, "a", "k", "first");
    // Set while the hold still lives, so a caller admitted after it must read true.
    hold_ended = true;
  }
  // Joined outside the block: inside it the other thread would wait for the hold and this one for
  // the thread, forever.
  other.join();
  EXPECT_EQ(guard.lock()->fact_count(), 2u);
}

TEST(GuardedMemgine, ConcurrentCallersEachLandWhole) {
  constexpr int kThreads = 4;
  constexpr int kFacts = 200;
  GuardedMemgine guard;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&guard, t] {
      for (int i = 0; i < kFacts; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The temporary hold lives to the end of the statement, so it covers the whole add_fact
        // call.
        add_fact(*guard.lock(), id, "key " + id, "value " + id);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(guard.lock()->fact_count(), static_cast<std::size_t>(kThreads * kFacts));
}

}  // namespace
}  // namespace kel::memgine
