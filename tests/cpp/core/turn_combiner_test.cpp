// TurnCombiner: every job once, one at a time under the lock; jobs that give
// the lock up overlap; long jobs stay on their own threads; behind a job that
// holds the lock long, one taken-back job waits for it; exceptions reach
// their own thread; refusal; nested jobs.
#include "core/turn_combiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kel::core {
namespace {

using namespace std::chrono_literals;

// A mutex standing in for the interpreter lock. A job may give it up for a
// while (as a callback that sleeps does) through `without_lock`.
class TestLock final : public SerialLock {
 public:
  bool held_by_this_thread() const override { return t_held == this; }
  bool run_holding(void (*body)(void*), void* context) override {
    ++waiting;
    std::unique_lock guard(mutex_);
    --waiting;
    if (refuse.load()) return false;
    const TestLock* previous = t_held;
    t_held = this;
    ++holders_;
    if (holders_ > 1) overlapped_under_lock.store(true);
    body(context);
    --holders_;
    t_held = previous;
    return true;
  }
  bool refusing() const override { return refuse.load(); }

  template <class Wait>
  void without_lock(Wait wait) {
    --holders_;
    t_held = nullptr;
    mutex_.unlock();
    wait();
    mutex_.lock();
    t_held = this;
    ++holders_;
  }

  std::atomic<bool> refuse{false};
  std::atomic<bool> overlapped_under_lock{false};
  std::atomic<int> waiting{0};  // threads blocked on the lock

 private:
  static thread_local const TestLock* t_held;
  std::recursive_mutex mutex_;
  int holders_ = 0;  // under mutex_
};

thread_local const TestLock* TestLock::t_held = nullptr;

// Runs `body(t)` on `count` threads at once and joins them.
template <class Body>
void on_threads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back([&body, t] { body(t); });
  for (auto& thread : threads) thread.join();
}

// Blocks until `count` parties have arrived, or 30 s: whether they all did.
class Meeting {
 public:
  explicit Meeting(int count) : missing_(count) {}
  bool arrive_and_wait() {
    std::unique_lock guard(mutex_);
    if (--missing_ == 0) all_.notify_all();
    return all_.wait_for(guard, 30s, [&] { return missing_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int missing_;
};

TEST(TurnCombiner, RacingThreadsRunEveryJobOnceUnderTheLockAndOneAtATime) {
  TestLock lock;
  TurnCombiner combiner(lock);
  constexpr int kThreads = 8, kJobs = 400;
  std::vector<std::atomic<int>> runs(kThreads * kJobs);
  std::atomic<bool> returned_early{false}, outside_lock{false};
  on_threads(kThreads, [&](int t) {
    for (int j = 0; j < kJobs; ++j) {
      std::atomic<int>& count = runs[t * kJobs + j];
      auto job = [&] {
        if (!lock.held_by_this_thread()) outside_lock.store(true);
        count.fetch_add(1);
      };
      EXPECT_TRUE(combiner.run(job));
      if (count.load() != 1) returned_early.store(true);
    }
  });
  for (const auto& count : runs) ASSERT_EQ(count.load(), 1);
  EXPECT_FALSE(returned_early.load()) << "run returned before its job had run";
  EXPECT_FALSE(outside_lock.load());
  EXPECT_FALSE(lock.overlapped_under_lock.load());
}

TEST(TurnCombiner, JobsThatGiveTheLockUpOverlap) {
  TestLock lock;
  TurnCombiner combiner(lock);
  constexpr int kThreads = 4;
  Meeting meeting(kThreads);
  std::atomic<int> met{0};
  on_threads(kThreads, [&](int) {
    auto job = [&] { lock.without_lock([&] { met += meeting.arrive_and_wait() ? 1 : 0; }); };
    EXPECT_TRUE(combiner.run(job));
  });
  EXPECT_EQ(met.load(), kThreads) << "a job waited behind one that had given the lock up";
}

TEST(TurnCombiner, LongJobsRunOnTheThreadsThatAskedForThem) {
  TestLock lock;
  TurnCombiner combiner(lock);
  std::atomic<bool> moved{false};
  on_threads(4, [&](int) {
    for (int j = 0; j < 10; ++j) {
      const auto asker = std::this_thread::get_id();
      auto job = [&] {
        if (std::this_thread::get_id() != asker) moved.store(true);
        std::this_thread::sleep_for(TurnCombiner::kLongJob * 2);  // holding the lock
      };
      combiner.run(job);
    }
  });
  EXPECT_FALSE(moved.load());
}

TEST(TurnCombiner, BehindAJobThatHoldsTheLockLongOneJobAtATimeIsTakenBackToWaitForIt) {
  TestLock lock;
  TurnCombiner combiner(lock);
  constexpr int kQueued = 8;
  std::atomic<int> ran{0};
  int waiting_behind_long_job = -1;
  std::vector<std::thread> queued;
  auto long_job = [&] {
    for (int t = 0; t < kQueued; ++t)
      queued.emplace_back([&] {
        auto job = [&] { ++ran; };
        EXPECT_TRUE(combiner.run(job));
      });
    // Long past the stall limit: some queued job has been taken back by now.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (lock.waiting.load() == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(TurnCombiner::kPatience * 100);
    waiting_behind_long_job = lock.waiting.load();
  };
  EXPECT_TRUE(combiner.run(long_job));
  for (auto& thread : queued) thread.join();
  EXPECT_EQ(waiting_behind_long_job, 1);
  EXPECT_EQ(ran.load(), kQueued);
}

TEST(TurnCombiner, AThrownExceptionReachesTheThreadWhoseJobThrew) {
  TestLock lock;
  TurnCombiner combiner(lock);
  std::atomic<bool> wrong{false};
  on_threads(6, [&](int t) {
    for (int j = 0; j < 200; ++j) {
      const std::string mine = std::to_string(t) + "/" + std::to_string(j);
      auto job = [&] {
        if (j % 3 == 0) throw std::runtime_error(mine);
      };
      try {
        combiner.run(job);
        if (j % 3 == 0) wrong.store(true);
      } catch (const std::runtime_error& error) {
        if (error.what() != mine) wrong.store(true);
      }
    }
  });
  EXPECT_FALSE(wrong.load());
}

TEST(TurnCombiner, OnceTheLockRefusesQueuedAndLaterJobsAreRefusedUnrun) {
  TestLock lock;
  TurnCombiner combiner(lock);
  constexpr int kWaiting = 4;
  std::atomic<int> asking{0};
  std::atomic<bool> ran_after_refusal{false};
  // Whichever waiting job runs first makes the lock refuse; no other may run.
  auto refusing_job = [&] {
    if (lock.refuse.exchange(true)) ran_after_refusal.store(true);
  };
  std::vector<std::thread> waiting;
  auto first = [&] {
    for (int t = 0; t < kWaiting; ++t)
      waiting.emplace_back([&] {
        ++asking;
        combiner.run(refusing_job);
      });
    while (asking.load() < kWaiting) std::this_thread::yield();
    // Time for them to queue, within the stall limit; the outcome must be the
    // same whether they did or not.
    std::this_thread::sleep_for(TurnCombiner::kPatience / 5);
  };
  EXPECT_TRUE(combiner.run(first));
  for (auto& thread : waiting) thread.join();
  EXPECT_TRUE(lock.refuse.load());
  auto later = [&] { ran_after_refusal.store(true); };
  EXPECT_FALSE(combiner.run(later));
  EXPECT_FALSE(ran_after_refusal.load());
}

TEST(TurnCombiner, AJobAsksForAnotherOnItsOwnThread) {
  TestLock lock;
  TurnCombiner combiner(lock);
  std::atomic<int> inner_runs{0};
  on_threads(4, [&](int) {
    for (int j = 0; j < 50; ++j) {
      auto inner = [&] { ++inner_runs; };
      auto outer = [&] { EXPECT_TRUE(combiner.run(inner)); };
      EXPECT_TRUE(combiner.run(outer));
    }
  });
  EXPECT_EQ(inner_runs.load(), 4 * 50);
}

}  // namespace
}  // namespace kel::core
