// The module functions of the task scheduler. create_task and
// ensure_dream_task run with the interpreter lock held. run_task reads the
// task (ValueError "invalid task JSON: {}") before it resolves the runner,
// then runs the task once with the lock released and returns the execution
// as compact JSON; the updated task is dropped, never saved.
#include <utility>
#include <variant>

#include "python/blocking_entry.h"
#include "python/errors.h"
#include "python/method_bodies.h"
#include "python/python_agent_runner.h"
#include "python/result_conversion.h"
#include "scheduler/dream_task.h"
#include "scheduler/task_executor.h"

namespace kel::python {

namespace {

scheduler::Task task_argument(Arguments& args, std::size_t i) {
  auto task = formats::parse_task_json(args.text(i));
  if (!task) raise_error(PyExc_ValueError, "invalid task JSON: " + task.error().display());
  return std::move(task).value();
}

multi::SharedAgentRunner runner_argument(Arguments& args, std::size_t i) {
  if (std::holds_alternative<std::monostate>(args.slots()[i])) return resolve_agent_runner({});
  return resolve_agent_runner(args.take_object(i));
}

async::Task<scheduler::TaskExecution> run_once(scheduler::TaskExecutor executor,
                                               scheduler::Task task) {
  co_return co_await scheduler::run_task(executor, task);
}

}  // namespace

PyObject* create_task_function(Call& call) {
  Arguments& args = call.args;
  auto text = scheduler::create_task_json(std::move(args.text(0)), std::move(args.text(1)),
                                          args.optional_text(2), args.optional_text(3),
                                          args.optional_text(4));
  if (!text) raise_error(PyExc_RuntimeError, text.error());
  return text_result(text.value());
}

PyObject* run_task_function(Call& call) {
  scheduler::Task task = task_argument(call.args, 0);
  scheduler::TaskExecutor executor = scheduler::task_executor_new(runner_argument(call.args, 1));
  const scheduler::TaskExecution execution =
      run_blocking(run_once(std::move(executor), std::move(task)));
  return text_result(formats::write_task_execution_json(execution));
}

PyObject* ensure_dream_task_function(Call&) {
  const scheduler::TaskStore store = scheduler::task_store_new(scheduler::task_store_dir());
  return flag_result(scheduler::ensure_dream_task(store));
}

}  // namespace kel::python
