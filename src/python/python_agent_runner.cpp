/*
 * Runs one agent by calling a Python callable and turning its reply into an agent output. The run
 * writes the spec as JSON, then makes the call inline or from a blocking pool job, and both routes
 * end in the same helper. Problems on the way come back as failure values carrying the agent's
 * name.
 */
#include "python/python_agent_runner.h"

#include <memory>
#include <mutex>
#include <utility>

#include "formats/agent_output.h"
#include "formats/agent_spec.h"
#include "multi/agent_text_reader.h"
#include "python/agent_runner_slot.h"
#include "python/errors.h"
#include "python/text_callback_call.h"

namespace kel::python {

Result<std::string> PythonAgentRunner::call_here(const std::string& spec_json,
                                                 const std::string& task) {
  // Tested when the call starts rather than when the job is queued, so an interruption set while a
  // pool job waits still stops it.
  if (interruption_.is_set()) return Err(std::string("KeyboardInterrupt"));
  return call_with_two_texts(callable_.get(), spec_json, task, &task_text_, &interruption_);
}

async::Task<multi::AgentRunResult> PythonAgentRunner::run(const formats::AgentSpec& spec,
                                                          const std::string& task,
                                                          const engine::Runtime&,
                                                          multi::AgentMailbox&) {
  std::string spec_json = formats::write_agent_spec_json(spec);
  Result<std::string> reply = Err(std::string());
  if (async::may_block_here()) {
    async::ReentryScope reentry;
    reply = call_here(spec_json, task);
  } else {
    // Named, not temporary: a temporary in a co_await expression is destroyed twice by g++ 12.
    auto job = [self = shared_from_this(), spec_json = std::move(spec_json), task] {
      // The job keeps the runner alive through shared_from_this, so a runner must be owned by a
      // shared pointer before it is run.
      return self->call_here(spec_json, task);
    };
    reply = co_await async::spawn_blocking(std::move(job));
  }
  if (!reply) co_return Err(multi::AgentFailed{spec.name, "Python agent error: " + reply.error()});
  auto output = multi::read_agent_output_text(reply.value());
  if (!output)
    co_return Err(
        multi::AgentFailed{spec.name, "invalid AgentOutput JSON: " + output.error().display()});
  co_return std::move(output).value();
}

std::shared_ptr<PythonAgentRunner> resolve_agent_runner(std::optional<PyRef> agent_fn) {
  // An argument that is present but holds a null reference is treated like a missing one and falls
  // back to the slot.
  PyRef runner = agent_fn ? std::move(*agent_fn) : PyRef();
  if (!runner) {
    AgentRunnerSlot& slot = global_agent_runner();
    std::lock_guard lock(slot.mutex);
    // The new reference is taken while the slot's mutex is held, so the stored callable cannot be
    // swapped out between the test and the copy.
    if (slot.runner) runner = PyRef::borrowed(slot.runner.get());
  }
  if (!runner)
    raise_error(PyExc_RuntimeError,
                "no agent runner: pass agent_fn or call register_agent_runner() first");
  return std::make_shared<PythonAgentRunner>(std::move(runner));
}

}  // namespace kel::python
