/*
 * Drives a task according to its plan: one run, runs with a pause between them, runs at cron
 * slots, or runs when a file's content changes. A Loop object carries the task, the cancel signal,
 * the limit and the collected runs, and the repeating functions use it for each run and pause. The
 * cancel signal is looked at only during pauses, so a run that has begun is finished first. Each
 * repeating function sets the task's final status itself, over the one left by the last run.
 */
#include "scheduler/trigger_loop.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/time.h"
#include "core/trace.h"
#include "scheduler/file_watch.h"

namespace kel::scheduler {

namespace {

using std::chrono::nanoseconds;

constexpr auto kPollPause = std::chrono::seconds(2);
// Longer waits are cut into pieces of this length, so a system clock that is set forward is
// noticed within about a minute.
constexpr auto kLongestCronSleep = std::chrono::minutes(1);

enum class PauseEnd { elapsed, cancelled, woken };

// Every co_await below stands in a statement of its own: g++ 12 miscompiled
// one inside an if condition in a loop (the awaited frame was resumed at a
// wrong address).

// The state of one loop: the task, the signal, the limit and the runs so far.
class Loop {
 public:
  Loop(const TaskExecutor& executor, Task& task, async::WatchReceiver<bool>& cancel,
       std::optional<std::uint32_t> limit)
      : executor_(executor), task_(task), cancel_(cancel), limit_(limit) {}

  Task& task() { return task_; }
  // Asked before each round, so a task disabled in the meantime stops repeating. A limit of 0
  // allows no run at all, and no limit means no bound.
  bool may_run() const { return task_.enabled && (!limit_ || count_ < *limit_); }
  bool at_limit() const { return limit_ && count_ >= *limit_; }
  std::vector<TaskExecution> take_runs() { return std::move(runs_); }

  // A failed run counts towards the limit too, since run_task returns an execution for it as well.
  async::Task<void> run() {
    runs_.push_back(co_await run_task(executor_, task_));
    ++count_;
  }

  // The seam changes only how long the timer waits; the cancel signal can still end the pause
  // early. woken means that the signal changed but its value is not true.
  async::Task<PauseEnd> pause(nanoseconds wanted) {
    const nanoseconds waited = executor_.pause ? executor_.pause(wanted) : wanted;
    auto changed = co_await async::timeout(waited, cancel_.changed());
    if (!changed) co_return PauseEnd::elapsed;
    co_return cancel_.value() ? PauseEnd::cancelled : PauseEnd::woken;
  }

  void report_cancelled(std::string_view message) const {
    core::trace_event(core::TraceLevel::info, kExecutorTarget, message, {{"task_id", task_.id}});
  }

  // The status a repeating "interval" or "cron" loop ends with.
  void finish_repeating() {
    task_.status = task_.enabled ? TaskStatus::scheduled : TaskStatus::completed;
  }

 private:
  const TaskExecutor& executor_;
  Task& task_;
  async::WatchReceiver<bool>& cancel_;
  std::optional<std::uint32_t> limit_;
  std::uint32_t count_ = 0;
  std::vector<TaskExecution> runs_;
};

// The first run starts at once, and the pause is counted from the end of a run. With a pause of 30
// s, runs of 10 s start 40 s apart and never overlap.
async::Task<void> repeat_after_pause(Loop& loop, nanoseconds every) {
  loop.task().status = TaskStatus::scheduled;
  while (loop.may_run()) {
    co_await loop.run();
    // Ends the loop straight after the last allowed run instead of waiting out one more pause.
    if (loop.at_limit()) break;
    const PauseEnd end = co_await loop.pause(every);
    if (end == PauseEnd::cancelled) {
      loop.report_cancelled("task cancelled");
      break;
    }
  }
  loop.finish_repeating();
}

// How long from `from` to the later `to`, at most `cap`.
nanoseconds time_until(core::Timestamp from, core::Timestamp to, nanoseconds cap) {
  const auto cap_seconds = std::chrono::duration_cast<std::chrono::seconds>(cap).count();
  // Compares whole seconds first, so a very distant target is never converted to nanoseconds,
  // where it could overflow. From 10.9 s to 12.1 s the sum below is 2 s minus 0.8 s, so 1.2 s; the
  // cast keeps that negative part signed.
  if (to.seconds - from.seconds > cap_seconds) return cap;
  const nanoseconds gap = std::chrono::seconds(to.seconds - from.seconds) +
                          nanoseconds(static_cast<std::int64_t>(to.nanoseconds) - from.nanoseconds);
  return std::min(gap, cap);
}

// Reads the clock again after each pause and returns only once it has reached the target. A woken
// pause therefore needs no case of its own: the loop waits for what is left.
async::Task<PauseEnd> wait_until(Loop& loop, core::Timestamp target) {
  while (true) {
    const core::Timestamp now = core::now_utc();
    if (now >= target) co_return PauseEnd::elapsed;
    const PauseEnd end = co_await loop.pause(time_until(now, target, kLongestCronSleep));
    if (end == PauseEnd::cancelled) co_return PauseEnd::cancelled;
  }
}

async::Task<void> repeat_on_cron(Loop& loop, const CronSchedule& cron) {
  loop.task().status = TaskStatus::scheduled;
  core::Timestamp last_slot = core::now_utc();
  while (loop.may_run()) {
    // The later of the two times keeps a clock that was set back from giving the same slot again.
    // Slots that pass during a run are skipped: with a slot every five minutes, a run from 12:00
    // to 12:07 is followed by 12:10, not 12:05.
    const auto slot = next_cron_match(cron, std::max(core::now_utc(), last_slot));
    if (!slot) break;  // a schedule that never matches is refused by plan_trigger
    const PauseEnd end = co_await wait_until(loop, *slot);
    if (end == PauseEnd::cancelled) {
      loop.report_cancelled("task cancelled");
      break;
    }
    last_slot = *slot;
    co_await loop.run();
  }
  loop.finish_repeating();
}

async::Task<void> run_on_file_change(Loop& loop, const std::filesystem::path& path) {
  FileWatch watch(path);  // before the baseline, so no write after it goes unseen
  // The content found at the start is only the baseline and causes no run.
  std::optional<std::uint64_t> last = hash_file_contents(path);
  loop.task().status = TaskStatus::scheduled;
  while (loop.may_run()) {
    const PauseEnd end = co_await loop.pause(kPollPause);
    if (end == PauseEnd::cancelled) {
      loop.report_cancelled("file watch cancelled");
      break;
    }
    if (!watch.may_have_changed()) continue;
    const std::optional<std::uint64_t> now = hash_file_contents(path);
    // An unreadable file compares as none, so its disappearance and its return each count as a
    // change. A touched file with the same hash does not.
    if (now == last) continue;
    // Stored before the run, so a write made while the task runs still differs from it at the next
    // check.
    last = now;
    co_await loop.run();
  }
  loop.task().status = TaskStatus::completed;
}

}  // namespace

async::Task<std::vector<TaskExecution>> run_task_loop(const TaskExecutor& executor, Task& task,
                                                      const TriggerPlan& plan,
                                                      async::WatchReceiver<bool> cancel,
                                                      std::optional<std::uint32_t> limit) {
  // The loop keeps a reference to cancel, which is taken by value and so lives in this coroutine's
  // frame. The executor, task and plan are the caller's and must outlive the whole loop.
  Loop loop(executor, task, cancel, limit);
  // The case numbers follow the order of the alternatives in TriggerPlan; if that order changes,
  // std::get throws for a mismatched case. Case 0 runs once without asking may_run.
  switch (plan.index()) {
    case 0:
      co_await loop.run();
      break;
    case 1:
      co_await repeat_after_pause(loop, std::get<RepeatAfterPause>(plan).pause);
      break;
    case 2:
      co_await repeat_on_cron(loop, std::get<RepeatOnCron>(plan).cron);
      break;
    case 3:
      co_await run_on_file_change(loop, std::get<RunOnFileChange>(plan).path);
      break;
  }
  co_return loop.take_runs();
}

}  // namespace kel::scheduler
