// The module functions of the task scheduler. create_task and
// ensure_dream_task run with the interpreter lock held. run_task reads the
// task (ValueError "invalid task JSON: {}") before it resolves the runner,
// then runs the task once with the lock released and returns the execution
// as compact JSON; the updated task is dropped, never saved.
//
// run_task_loop reads the task and plans its trigger (ValueError for the
// task JSON, a refused schedule or an empty watch path) before it resolves
// the runner, then runs the loop with the lock released beside the signal
// watch, which also checks after every run: a Ctrl-C ends the loop and is
// raised (KeyboardInterrupt) instead of the executions. The cancellation
// signal is set only by these checks.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/blocking_entry.h"
#include "python/errors.h"
#include "python/method_bodies.h"
#include "python/python_agent_runner.h"
#include "python/result_conversion.h"
#include "python/signal_watch.h"
#include "scheduler/dream_task.h"
#include "scheduler/task_executor.h"
#include "scheduler/trigger_loop.h"

namespace kel::python {

namespace {

scheduler::Task task_argument(const std::string& task_json) {
  auto task = formats::parse_task_json(task_json);
  if (!task) raise_error(PyExc_ValueError, "invalid task JSON: " + task.error().display());
  return std::move(task).value();
}

async::Task<scheduler::TaskExecution> run_once(scheduler::TaskExecutor executor,
                                               scheduler::Task task) {
  co_return co_await scheduler::run_task(executor, task);
}

// One run_task_loop call: what the loop needs and what it leaves.
struct LoopCall {
  scheduler::TaskExecutor executor;
  scheduler::Task task;
  scheduler::TriggerPlan plan;
  std::optional<std::uint32_t> limit;
  std::vector<scheduler::TaskExecution> runs;
  KeptException raised;
};

async::Task<void> run_loop_then_report(LoopCall& call, async::WatchReceiver<bool> stop,
                                       async::WatchSender<bool>& done) {
  try {
    call.runs = co_await scheduler::run_task_loop(call.executor, call.task, call.plan,
                                                  std::move(stop), call.limit);
  } catch (...) {
    done.send(true);  // the signal watch must end too, or the join never would
    throw;
  }
  done.send(true);
}

async::Task<void> run_loop_watching_signals(LoopCall& call) {
  auto [stop, stop_seen] = async::make_watch(false);
  auto [done, done_seen] = async::make_watch(false);
  call.executor.runner =
      checking_signals_after_runs(std::move(call.executor.runner), stop, call.raised);
  std::vector<async::Task<void>> members;
  members.push_back(run_loop_then_report(call, std::move(stop_seen), done));
  members.push_back(watch_signals(std::move(done_seen), stop, call.raised));
  co_await async::join_all(std::move(members));
}

}  // namespace

PyObject* create_task_function(std::string name, std::string prompt,
                               std::optional<std::string> trigger,
                               std::optional<std::string> schedule,
                               std::optional<std::string> system_prompt) {
  auto text = scheduler::create_task_json(std::move(name), std::move(prompt), std::move(trigger),
                                          std::move(schedule), std::move(system_prompt));
  if (!text) raise_error(PyExc_RuntimeError, text.error());
  return text_result(text.value());
}

PyObject* run_task_function(std::string task_json, std::optional<PyRef> agent_fn) {
  scheduler::Task task = task_argument(task_json);
  scheduler::TaskExecutor executor =
      scheduler::task_executor_new(resolve_agent_runner(std::move(agent_fn)));
  const scheduler::TaskExecution execution =
      run_blocking(run_once(std::move(executor), std::move(task)));
  return text_result(formats::write_task_execution_json(execution));
}

PyObject* run_task_loop_function(std::string task_json, std::optional<PyRef> agent_fn,
                                 std::optional<std::uint32_t> max_iterations) {
  scheduler::Task task = task_argument(task_json);
  auto plan = scheduler::plan_trigger(task);
  if (!plan) raise_error(PyExc_ValueError, plan.error());
  LoopCall loop{scheduler::task_executor_new(resolve_agent_runner(std::move(agent_fn))),
                std::move(task),
                std::move(plan).value(),
                max_iterations,
                {},
                {}};
  run_blocking(run_loop_watching_signals(loop));
  if (loop.raised.is_set()) loop.raised.raise();
  // A Ctrl-C re-armed by the last run's agent, after the watch had ended.
  if (PyErr_CheckSignals() != 0) raise_current_error();
  return text_result(formats::write_task_execution_list_json(loop.runs));
}

PyObject* ensure_dream_task_function() {
  const scheduler::TaskStore store = scheduler::task_store_new(scheduler::task_store_dir());
  auto written = scheduler::ensure_dream_task(store);
  if (!written) raise_error(PyExc_RuntimeError, written.error());
  return flag_result(*written);
}

}  // namespace kel::python
