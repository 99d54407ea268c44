// The trigger loop on a fixed clock: a scriptable runner that notes the clock
// at every run, and the pause seam, which records each pause the loop asks
// for, moves the clock on by it (or a share of it), lets the test act (write a file, set the
// cancellation signal) and then has the timer wait zero. No test waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../multi/scripted_runner.h"
#include "core/time.h"
#include "scheduler/trigger_loop.h"

namespace kel::scheduler::testing {

using multi::testing::Reply;
using multi::testing::ScriptedRunner;

class LoopHarness {
 public:
  explicit LoopHarness(core::Timestamp start = {1'700'000'000, 0})
      : clock_(start), scoped_clock_(clock_) {
    runner_ = std::make_shared<ScriptedRunner>([this](const formats::AgentSpec& spec,
                                                      const std::string&) {
      run_times.push_back(core::now_utc());
      if (during_run) during_run(run_times.size());
      return Reply{multi::testing::answer(spec.name, "run " + std::to_string(run_times.size()))};
    });
    executor_ = task_executor_new(runner_);
    executor_.pause = [this](std::chrono::nanoseconds wanted) {
      pauses.push_back(wanted);
      const auto moved = std::chrono::nanoseconds(
          static_cast<std::int64_t>(static_cast<double>(wanted.count()) * clock_share));
      clock_.advance(wanted.count() > 0 ? std::max(moved, std::chrono::nanoseconds(1)) : moved);
      if (during_pause) during_pause(pauses.size());
      return std::chrono::nanoseconds(0);
    };
  }

  // Runs the task's loop to its end; the plan must be accepted.
  std::vector<TaskExecution> run(Task& task, std::optional<std::uint32_t> limit) {
    const TriggerPlan plan = plan_trigger(task).value();
    return async::block_on(run_task_loop(executor_, task, plan, std::move(signal_.second), limit))
        .value();
  }

  void cancel(bool value) { signal_.first.send(value); }

  // How much of each pause the clock moves on (below 1: the timer wakes early).
  double clock_share = 1.0;
  // Called with the 1-based number of the pause or run.
  std::function<void(std::size_t)> during_pause;
  std::function<void(std::size_t)> during_run;
  std::vector<std::chrono::nanoseconds> pauses;
  std::vector<core::Timestamp> run_times;

 private:
  core::ManualClock clock_;
  core::ScopedClock scoped_clock_;
  std::shared_ptr<ScriptedRunner> runner_;
  TaskExecutor executor_;
  // The cancellation signal: the test sets `first`, one loop watches `second`.
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> signal_ =
      async::make_watch(false);
};

inline Task loop_task(TaskTrigger trigger, std::string schedule, std::string watch_path = "") {
  Task task = task_new("looper", "go");
  task.trigger = trigger;
  task.schedule = std::move(schedule);
  task.watch_path = std::move(watch_path);
  return task;
}

}  // namespace kel::scheduler::testing
