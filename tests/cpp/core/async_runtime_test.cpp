// Blocking entry, spawned and blocking work, join, time-out, sleep, yield
// (also when due), channel and once-cell.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/async/async.h"
#include "core/async/context.h"
#include "fork_under_sanitizers.h"

namespace kel::async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncRuntime, BlockingEntryFromADrivingThreadFailsInsteadOfDeadlocking) {
  auto inner = []() -> Task<int> { co_return 1; };
  auto outer = [&]() -> Task<std::string> {
    auto nested = block_on(inner());
    co_return nested.ok() ? std::string("entered") : nested.error();
  };
  auto on_caller = block_on(outer());
  ASSERT_TRUE(on_caller.ok());
  EXPECT_NE(on_caller->find("Cannot start a runtime from within a runtime"), std::string::npos);

  auto on_worker = block_on([&]() -> Task<std::string> {
    auto r = co_await spawn(outer()).join();
    co_return r.ok() ? *r : r.error();
  }());
  ASSERT_TRUE(on_worker.ok());
  EXPECT_NE(on_worker->find("from within a runtime"), std::string::npos);

  // The thread is free again afterwards.
  EXPECT_TRUE(block_on(inner()).ok());
}

// Blocking work run where its task allows it (a callback) may use the blocking entry: on the
// caller's thread inside a ReentryScope, and on a pool thread for a task on the workers, where
// the blocking work must go. A worker itself is still refused.
TEST(AsyncRuntime, BlockingWorkOfATaskMayUseTheBlockingEntry) {
  auto inner = []() -> Task<int> {
    co_await sleep(1ms);  // really suspends, so the nested entry drives a wait of its own
    co_return 7;
  };
  auto blocking_work = [&] {
    auto nested = block_on(inner());
    return nested.ok() ? *nested : -1;
  };
  auto task_with_blocking_work = [&]() -> Task<std::pair<bool, int>> {
    const bool here = may_block_here();
    if (here) {
      ReentryScope reentry;
      co_return std::pair{here, blocking_work()};
    }
    co_return std::pair{here, co_await spawn_blocking(blocking_work)};
  };
  auto on_caller = block_on(task_with_blocking_work());
  ASSERT_TRUE(on_caller.ok());
  EXPECT_EQ(*on_caller, std::pair(true, 7));

  auto on_worker = block_on([&]() -> Task<std::pair<bool, int>> {
    auto r = co_await spawn(task_with_blocking_work()).join();
    co_return r.ok() ? *r : std::pair{true, -2};
  }());
  ASSERT_TRUE(on_worker.ok());
  EXPECT_EQ(*on_worker, std::pair(false, 7));

  // The caller's thread drives its own task again once the blocking work has returned.
  auto after = block_on([]() -> Task<std::string> {
    auto nested = block_on([]() -> Task<int> { co_return 1; }());
    co_return nested.ok() ? std::string("entered") : nested.error();
  }());
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->find("from within a runtime"), std::string::npos);
}

TEST(AsyncRuntime, JoinInterleavesMembersOnOneTaskAndKeepsOrder) {
  std::vector<std::string> trace;
  auto member = [&](std::string name, std::chrono::milliseconds wait) -> Task<std::string> {
    trace.push_back(name + "+");
    co_await sleep(wait);
    trace.push_back(name + "-");
    co_return name;
  };
  auto body = [&]() -> Task<std::vector<std::string>> {
    std::vector<Task<std::string>> tasks;
    // The slow one waits long enough that it finishes last even when the others start late
    // (a loaded machine, a sanitizer build).
    tasks.push_back(member("a", 250ms));
    tasks.push_back(member("b", 1ms));
    tasks.push_back(member("c", 5ms));
    co_return co_await join_all(std::move(tasks));
  };
  auto results = block_on(body());
  ASSERT_TRUE(results.ok());
  EXPECT_EQ(*results, (std::vector<std::string>{"a", "b", "c"}));
  // All three started before any finished; the slow first one finished last.
  ASSERT_EQ(trace.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(trace.begin(), trace.begin() + 3)),
            (std::vector<std::string>{"a+", "b+", "c+"}));
  EXPECT_EQ(trace.back(), "a-");
}

TEST(AsyncRuntime, TimeoutCases) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds limit;
    std::chrono::nanoseconds work_sleep;  // 0: completes without suspending
    bool expect_done;
  };
  const Case cases[] = {
      {"zero limit, no wait", 0ns, 0ns, true},
      {"zero limit, waits", 0ns, 200ms, false},
      {"ample limit", 200ms, 1ms, true},
      {"short limit", 1ms, 200ms, false},
  };
  for (const Case& c : cases) {
    bool finished_body = false;
    auto work = [&]() -> Task<int> {
      co_await sleep(c.work_sleep);
      finished_body = true;
      co_return 5;
    };
    auto r = block_on(timeout(c.limit, work()));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->ok(), c.expect_done) << c.name;
    EXPECT_EQ(finished_body, c.expect_done) << c.name;
    if (c.expect_done) {
      EXPECT_EQ(r->value(), 5) << c.name;
    }
  }
}

TEST(AsyncRuntime, AZeroLimitTimesOutAtTheFirstWaitHoweverSoonTheWakeUpComes) {
  bool resumed = false;
  // yield_now suspends with its wake-up already queued: the soonest a waiting task is resumed.
  auto waits_once = [&]() -> Task<int> {
    co_await yield_now();
    resumed = true;
    co_return 1;
  };
  auto r = block_on(timeout(0ns, waits_once()));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok());
  EXPECT_FALSE(resumed) << "the abandoned work is never resumed";
  auto ample = block_on(timeout(10s, waits_once()));
  ASSERT_TRUE(ample.ok());
  EXPECT_TRUE(ample->ok());
}

TEST(AsyncRuntime, WorkThatComputesInStepsWithYieldsBetweenThemIsAbandonedBetweenTwoSteps) {
  // The work never waits for anything: only its yields let the deadline be judged.
  constexpr long kSteps = 1L << 40;
  long steps = 0;
  auto computes = [&]() -> Task<int> {
    for (; steps < kSteps; ++steps) {
      volatile int busy = 0;
      for (int i = 0; i < 1000; ++i) busy = busy + i;
      co_await yield_now();
    }
    co_return 1;
  };
  auto r = block_on(timeout(5ms, computes()));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok()) << "abandoned at its deadline";
  EXPECT_LT(steps, kSteps);
}

// Busy on this thread for about `d`, never suspending.
void busy_for(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(AsyncRuntime, YieldIfDueSuspendsOnlyOnceTheJobHasRunForASlice) {
  // A zero limit tells whether the work ever suspended: it times out exactly then.
  struct Case {
    const char* name;
    int steps;
    std::chrono::microseconds step;
    bool suspends;
  };
  const Case cases[] = {
      {"steps well inside a slice", 100, 0us, false},
      {"steps past a slice", 40, 100us, true},
  };
  for (const Case& c : cases) {
    int done = 0;
    auto work = [&]() -> Task<int> {
      for (; done < c.steps; ++done) {
        busy_for(c.step);
        co_await yield_if_due();
      }
      co_return done;
    };
    auto zero = block_on(timeout(0ns, work()));
    ASSERT_TRUE(zero.ok()) << c.name;
    EXPECT_EQ(zero->ok(), !c.suspends) << c.name;
    EXPECT_EQ(done < c.steps, c.suspends) << c.name;
    done = 0;
    auto ample = block_on(timeout(10s, work()));
    ASSERT_TRUE(ample.ok() && ample->ok()) << c.name;
    EXPECT_EQ(ample->value(), c.steps) << c.name;
  }
}

TEST(AsyncRuntime, AJoinOfMembersThatNeverWaitLetsADeadlineInBetweenTwoMembers) {
  // A deadline is judged only while the work is suspended: without turns between its members, a
  // join whose members never wait would run them all before it.
  struct Case {
    const char* name;
    int members;
    std::chrono::microseconds each;
    std::chrono::milliseconds limit;
    bool done;
  };
  const Case cases[] = {
      {"quick members under a zero limit", 50, 0us, 0ms, true},
      {"members that run past the limit", 200, 100us, 5ms, false},
  };
  for (const Case& c : cases) {
    int ran = 0;
    auto member = [&]() -> Task<void> {
      busy_for(c.each);
      ++ran;
      co_return;
    };
    std::vector<Task<void>> members;
    for (int i = 0; i < c.members; ++i) members.push_back(member());
    auto r = block_on(timeout(c.limit, join_all(std::move(members))));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->ok(), c.done) << c.name;
    if (c.done) {
      EXPECT_EQ(ran, c.members) << c.name;
    } else {
      EXPECT_LT(ran, c.members) << c.name << ": abandoned between two members";
    }
  }
}

TEST(AsyncRuntime, NestedTimeoutsEachAbandonOnlyTheirOwnWork) {
  auto slow = []() -> Task<int> {
    co_await sleep(10s);
    co_return 1;
  };
  auto nested = [&](std::chrono::milliseconds outer, std::chrono::milliseconds inner) {
    return block_on(timeout(outer, timeout(inner, slow())));
  };
  auto outer_fires = nested(5ms, 5000ms);
  ASSERT_TRUE(outer_fires.ok());
  EXPECT_FALSE(outer_fires->ok());
  auto inner_fires = nested(5000ms, 5ms);
  ASSERT_TRUE(inner_fires.ok());
  ASSERT_TRUE(inner_fires->ok());
  EXPECT_FALSE(inner_fires->value().ok());
}

TEST(AsyncRuntime, SleepWaitsAtLeastItsDuration) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(block_on([]() -> Task<void> { co_await sleep(3ms); }()).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3ms);
}

TEST(AsyncRuntime, SleepsEndAfterTimeOutsThatEndedEarly) {
  // Every sleep and time-out shares one timer queue; a time-out whose work ends first leaves
  // only a dropped entry behind, which must neither hold back a sooner sleep nor swallow a
  // later one.
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;  // of a time-out whose work ends after 2 ms
    std::chrono::milliseconds sleep;  // afterwards
  };
  const Case cases[] = {
      {"the sleep is due before the dropped deadline", 60s, 5ms},
      {"the sleep is due after the dropped deadline", 20ms, 60ms},
  };
  for (const Case& c : cases) {
    auto ended = std::async(std::launch::async, [&] {
      return block_on([&]() -> Task<bool> {
        // Work that waits without a timer, so that the time-out's deadline is the one armed.
        auto quick = []() -> Task<void> {
          co_await spawn_blocking([] { std::this_thread::sleep_for(2ms); });
        };
        const bool in_time = (co_await timeout(c.limit, quick())).ok();
        co_await sleep(c.sleep);
        co_return in_time;
      }());
    });
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << c.name;
    auto r = ended.get();
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(*r) << c.name;
  }
}

TEST(AsyncRuntime, SpawnBlockingRunsOffTheCallerAndRethrows) {
  auto caller = std::this_thread::get_id();
  auto body = [&]() -> Task<bool> {
    auto other = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    bool threw = false;
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    co_return other != caller&& threw;
  };
  auto r = block_on(body());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

// Jobs that wait for one another (callbacks meeting, say) each get a thread: when they arrive
// together while a single thread idles in the pool, and when they outnumber by far the threads
// the pool starts without waiting.
TEST(AsyncRuntime, BlockingJobsThatWaitForEachOtherEachGetAThread) {
  ASSERT_TRUE(block_on([]() -> Task<void> { co_await spawn_blocking([] {}); }()).ok());
  const int kJobs = static_cast<int>(detail::worker_count()) + 3;
  std::mutex mutex;
  std::condition_variable all_in;
  int inside = 0;
  auto meet = [&] {
    std::unique_lock lock(mutex);
    ++inside;
    all_in.notify_all();
    return all_in.wait_for(lock, 10s, [&] { return inside == kJobs; });
  };
  auto body = [&]() -> Task<std::vector<bool>> {
    std::vector<Task<bool>> members;
    for (int i = 0; i < kJobs; ++i) members.push_back(spawn_blocking(meet));
    co_return co_await join_all(std::move(members));
  };
  auto met = block_on(body());
  ASSERT_TRUE(met.ok());
  EXPECT_EQ(*met, std::vector<bool>(kJobs, true));
}

TEST(AsyncRuntime, SpawnedTaskExceptionBecomesError) {
  auto failing = []() -> Task<int> {
    throw std::runtime_error("bad task");
    co_return 0;
  };
  auto r = block_on([&]() -> Task<Result<int>> { co_return co_await spawn(failing()).join(); }());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), "bad task");
}

TEST(AsyncRuntime, SpawnedTasksThatBlockTheirThreadsDoNotHoldBackLaterOnes) {
  // Each task blocks its worker thread until every task has started; a task
  // queued behind a blocked one would never start, and all would give up.
  const int tasks = static_cast<int>(std::min<std::size_t>(4, detail::worker_count()));
  if (tasks < 2) GTEST_SKIP() << "needs two worker threads";
  std::atomic<int> started{0};
  auto blocking = [&]() -> Task<bool> {
    ++started;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (started.load() < tasks && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    co_return started.load() == tasks;
  };
  auto all_met = block_on([&]() -> Task<bool> {
    std::vector<JoinHandle<bool>> handles;
    for (int i = 0; i < tasks; ++i) handles.push_back(spawn(blocking()));
    bool met = true;
    for (auto& handle : handles) {
      Result<bool> joined = co_await handle.join();
      met = met && joined.ok() && *joined;
    }
    co_return met;
  }());
  ASSERT_TRUE(all_met.ok());
  EXPECT_TRUE(*all_met);
}

// Spawns closer together than an idle worker watches for new work, and further
// apart (each then finds the workers asleep), made by a plain thread and by a
// task: every task runs, a handle joined long after its task ended still gives
// the result, and a dropped handle's task runs too.
TEST(AsyncRuntime, SpawnsAtAnySpacingAllRun) {
  constexpr int kSpawns = 40;
  auto value = [](int i) -> Task<int> { co_return i; };
  for (const auto gap : {0us, 20us, 300us}) {
    for (const bool from_task : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "gap " << gap.count() << " us, from a task " << from_task);
      std::atomic<int> detached_ran{0};
      auto detached = [&]() -> Task<void> {
        ++detached_ran;
        co_return;
      };
      auto spawn_all = [&] {
        std::vector<JoinHandle<int>> handles;
        for (int i = 0; i < kSpawns; ++i) {
          handles.push_back(spawn(value(i)));
          static_cast<void>(spawn(detached()));
          std::this_thread::sleep_for(gap);
        }
        return handles;
      };
      std::vector<JoinHandle<int>> handles;
      if (from_task) {
        handles =
            *block_on([&]() -> Task<std::vector<JoinHandle<int>>> { co_return spawn_all(); }());
      } else {
        handles = spawn_all();
      }
      std::this_thread::sleep_for(1ms);  // most tasks have ended before they are joined
      auto joined = block_on([&]() -> Task<std::vector<int>> {
        std::vector<int> results;
        for (auto& handle : handles) {
          Result<int> r = co_await handle.join();
          results.push_back(r.ok() ? *r : -1);
        }
        co_return results;
      }());
      ASSERT_TRUE(joined.ok());
      for (int i = 0; i < kSpawns; ++i) EXPECT_EQ((*joined)[static_cast<std::size_t>(i)], i);
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (detached_ran.load() < kSpawns && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
      EXPECT_EQ(detached_ran.load(), kSpawns);
    }
  }
}

TEST(AsyncRuntime, ChannelDeliversInOrderWithBackPressureAndCloses) {
  auto body = []() -> Task<std::vector<int>> {
    auto [tx, rx] = make_channel<int>(2);
    auto producer = [](Sender<int> out) -> Task<void> {
      for (int i = 0; i < 10; ++i) co_await out.send(i);
    };
    auto handle = spawn(producer(std::move(tx)));
    std::vector<int> got;
    while (auto item = co_await rx.recv()) got.push_back(*item);
    (void)co_await handle.join();
    co_return got;
  };
  auto r = block_on(body());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(AsyncRuntime, SendFailsOnceTheReceiverIsGone) {
  auto body = []() -> Task<bool> {
    auto [tx, rx] = make_channel<int>(1);
    bool first = co_await tx.send(1);
    { auto dropped = std::move(rx); }
    co_return first && !co_await tx.send(2);
  };
  auto r = block_on(body());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

TEST(AsyncRuntime, TrySendQueuesOnlyWhatFitsAndKeepsTheRest) {
  auto body = []() -> Task<std::vector<std::string>> {
    auto [tx, rx] = make_channel<std::string>(2);
    std::vector<std::string> log;
    auto offer = [&, &tx = tx](const char* name) {
      std::string value = name;
      log.push_back(tx.try_send(value) ? std::string(name) + " queued" : value + " kept");
    };
    offer("a");
    offer("b");
    offer("c");  // full
    log.push_back(*co_await rx.recv());
    offer("d");
    { auto dropped = std::move(rx); }
    offer("e");  // nobody receives
    co_return log;
  };
  auto r = block_on(body());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(
      *r, (std::vector<std::string>{"a queued", "b queued", "c kept", "a", "d queued", "e kept"}));
}

TEST(AsyncRuntime, OnceCellBuildsOnceForConcurrentCallersAndRetriesAfterFailure) {
  OnceCell<int> cell;
  std::atomic<int> builds{0};
  auto make = [&]() -> Task<int> {
    ++builds;
    co_await sleep(2ms);
    co_return 42;
  };
  auto ask = [&]() -> Task<int> { co_return *co_await cell.get_or_init(make); };
  auto body = [&]() -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(ask());
    co_return co_await join_all(std::move(tasks));
  };
  auto r = block_on(body());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<int>{42, 42, 42, 42}));
  EXPECT_EQ(builds.load(), 1);

  OnceCell<int> fallible;
  auto fail = []() -> Task<Result<int>> { co_return Err("not yet"); };
  auto succeed = []() -> Task<Result<int>> { co_return 7; };
  auto first = block_on(fallible.get_or_try_init(fail));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->ok());
  EXPECT_EQ(fallible.get(), nullptr);
  auto second = block_on(fallible.get_or_try_init(succeed));
  ASSERT_TRUE(second.ok() && second->ok());
  EXPECT_EQ(*second->value(), 7);
}

// A child made by fork() has none of its parent's worker or pool threads: it runs its tasks on a
// runtime of its own, built there on first use.
TEST(AsyncRuntime, AForkedChildRunsTasksOnARuntimeOfItsOwn) {
  KEL_SKIP_FORK_UNDER_SANITIZERS();
  auto round = []() -> Task<int> {
    co_await sleep(1ms);
    const auto spawned = co_await spawn([]() -> Task<int> { co_return 20; }()).join();
    const int blocking = co_await spawn_blocking([] { return 22; });
    co_return spawned.ok() ? *spawned + blocking : -1;
  };
  auto answer = [&] {
    auto outcome = block_on(round());
    return outcome.ok() ? *outcome : -1;
  };
  ASSERT_EQ(answer(), 42);  // the parent's runtime runs
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a child that waits for its parent's threads fails instead of hanging
    _exit(answer() == 42 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(answer(), 42);
}

}  // namespace
}  // namespace kel::async
