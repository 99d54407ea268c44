// Locks and semaphore: no suspension when uncontended, FIFO service, release
// on abandonment, mutual exclusion across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/async/async.h"

namespace kel::async {
namespace {

using namespace std::chrono_literals;

// Spawns `make(0)` ... `make(count - 1)` on the worker threads and waits for
// them all; true when every one finished.
template <class Make>
bool all_finish_on_workers(int count, Make make) {
  auto body = [&]() -> Task<bool> {
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < count; ++i) handles.push_back(spawn(make(i)));
    bool ok = true;
    // A failed join does not end the loop. The running tasks use `make` and the caller's locals by
    // reference, so each must have ended before this frame goes away.
    for (auto& h : handles) {
      auto joined = co_await h.join();  // g++ 12 needs the named local in a template
      ok = joined.ok() && ok;
    }
    co_return ok;
  };
  auto outcome = block_on(body());
  // The first test covers a failure of the blocking entry itself, the second a failed member.
  return outcome.ok() && *outcome;
}

// A zero limit expires at the first suspension, so getting 7 back proves that neither acquire
// suspended.
TEST(AsyncLock, UncontendedLockAndZeroTimeoutNeverSuspend) {
  Mutex mutex;
  RwLock rw;
  auto body = [&]() -> Task<bool> {
    auto work = [&]() -> Task<int> {
      auto g1 = co_await mutex.lock();
      auto g2 = co_await rw.write();
      co_return 7;
    };
    auto r = co_await timeout(0ns, work());
    co_return r.ok() && *r == 7;
  };
  auto outcome = block_on(body());
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(*outcome);
  // The guards died with the frame of `work`, so the mutex must be free again.
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncLock, WaitersAreServedInArrivalOrder) {
  Mutex mutex;
  std::vector<int> order;
  auto body = [&]() -> Task<void> {
    // Taken before the members start, so that all three have to queue instead of the first one
    // getting a free lock.
    auto held = co_await mutex.lock();
    auto member = [&](int id) -> Task<void> {
      auto g = co_await mutex.lock();
      order.push_back(id);
      // Suspends while holding the lock, so the members behind it stay queued across a real wait.
      co_await sleep(1ms);
    };
    auto release = [&]() -> Task<void> {
      co_await sleep(5ms);
      held.release();
    };
    std::vector<Task<void>> tasks;
    tasks.push_back(member(1));
    tasks.push_back(member(2));
    tasks.push_back(member(3));
    tasks.push_back(release());
    co_await join_all(std::move(tasks));
  };
  ASSERT_TRUE(block_on(body()).ok());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The late reader could share the lock with the first reader. If it were let in past the queued
// writer, the order would be r, w.
TEST(AsyncLock, WaitingWriterHoldsBackLaterReaders) {
  RwLock rw;
  std::vector<char> order;
  auto body = [&]() -> Task<void> {
    auto first_reader = co_await rw.read();
    auto writer = [&]() -> Task<void> {
      auto g = co_await rw.write();
      order.push_back('w');
    };
    auto late_reader = [&]() -> Task<void> {
      auto g = co_await rw.read();
      order.push_back('r');
    };
    auto release = [&]() -> Task<void> {
      co_await sleep(2ms);
      first_reader.release();
    };
    std::vector<Task<void>> tasks;
    // The push order matters: the join starts its members in this order, so the writer is queued
    // before the late reader asks.
    tasks.push_back(writer());
    tasks.push_back(late_reader());
    tasks.push_back(release());
    co_await join_all(std::move(tasks));
  };
  ASSERT_TRUE(block_on(body()).ok());
  EXPECT_EQ(order, (std::vector<char>{'w', 'r'}));
}

TEST(AsyncLock, TimedOutWorkReleasesHeldLockAndLeavesQueue) {
  Mutex held_by_work;
  Mutex contended;
  auto body = [&]() -> Task<bool> {
    auto blocker = co_await contended.lock();
    auto work = [&]() -> Task<void> {
      auto g = co_await held_by_work.lock();
      auto never = co_await contended.lock();  // queued behind the blocker
    };
    // Abandoning the work destroys its frame while it is suspended on the second lock, which must
    // both free `held_by_work` and withdraw the queued request.
    auto r = co_await timeout(2ms, work());
    bool timed_out = !r.ok();
    // Must come before the checks below, since `contended` is still held here. A request left in
    // the queue could be handed the lock now, and try_lock would then fail.
    blocker.release();
    // Neither lock is held now, and the abandoned waiter is gone from the queue.
    co_return timed_out&& static_cast<bool>(held_by_work.try_lock()) &&
        static_cast<bool>(contended.try_lock());
  };
  auto outcome = block_on(body());
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(*outcome);
}

TEST(AsyncLock, AbandonedQueueHeadLetsSmallerWaitersThrough) {
  Semaphore sem(1);
  auto body = [&]() -> Task<bool> {
    // Asks for 2 permits where only 1 exists, so it waits at the head of the queue until the
    // time-out.
    auto big = [&]() -> Task<void> { auto p = co_await sem.acquire(2); };
    auto r = co_await timeout(1ms, big());
    auto small = co_await sem.acquire(1);
    co_return !r.ok() && static_cast<bool>(small);
  };
  auto outcome = block_on(body());
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(*outcome);
}

TEST(AsyncLock, MutexExcludesAcrossWorkerThreads) {
  Mutex mutex;
  int counter = 0;  // guarded by mutex only
  auto add = [&]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto g = co_await mutex.lock();
      // The read and the write are kept apart, at times by a sleep, so that two tasks inside at
      // once would lose an increment and end below 4 * 200 = 800.
      int seen = counter;
      if (i % 50 == 0) co_await sleep(10us);
      counter = seen + 1;
    }
  };
  EXPECT_TRUE(all_finish_on_workers(4, [&](int) { return add(); }));
  EXPECT_EQ(counter, 800);
}

TEST(AsyncLock, LockFreeAndQueuedAcquiresHandOverWithoutLoss) {
  // Critical sections this short switch the locks between their lock-free
  // path and their queue over and over; a lost wake-up would hang the test.
  Mutex mutex;
  RwLock rw;
  int counter = 0;  // guarded by mutex only
  std::atomic<int> readers{0};
  std::atomic<bool> writer_saw_reader{false};
  auto work = [&](int id) -> Task<void> {
    for (int i = 0; i < 3000; ++i) {
      {
        auto g = co_await mutex.lock();
        ++counter;
      }
      // Each task writes in every fourth round, shifted by its id: task 0 at i = 0, 4, 8 and task
      // 1 at i = 3, 7, 11. Reads and writes of different tasks therefore mix all the time.
      if ((i + id) % 4 == 0) {
        auto g = co_await rw.write();
        // Readers raise and lower the count inside their guard, so a nonzero value seen under the
        // write lock means that a reader overlapped the writer.
        if (readers.load() != 0) writer_saw_reader = true;
      } else {
        auto g = co_await rw.read();
        readers.fetch_add(1);
        readers.fetch_sub(1);
      }
    }
  };
  EXPECT_TRUE(all_finish_on_workers(8, work));
  EXPECT_EQ(counter, 8 * 3000);
  EXPECT_FALSE(writer_saw_reader.load());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncLock, ClosedSemaphoreGivesEmptyPermits) {
  // With no permits the waiter has to queue, so only the close can end its wait.
  Semaphore sem(0);
  auto body = [&]() -> Task<bool> {
    auto waiter = [&]() -> Task<bool> { co_return !static_cast<bool>(co_await sem.acquire()); };
    auto closer = [&]() -> Task<bool> {
      co_await sleep(1ms);
      sem.close();
      co_return true;
    };
    std::vector<Task<bool>> tasks;
    tasks.push_back(waiter());
    tasks.push_back(closer());
    auto results = co_await join_all(std::move(tasks));
    // The first result is the waiter that was queued at the close. The second acquire comes after
    // it and must also return empty rather than wait.
    co_return results[0] && !static_cast<bool>(co_await sem.acquire());
  };
  auto outcome = block_on(body());
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(*outcome);
}

}  // namespace
}  // namespace kel::async
