#include "python/python_agent_runner.h"

#include <memory>
#include <mutex>
#include <utility>

#include "formats/agent_output.h"
#include "formats/agent_spec.h"
#include "multi/agent_text_reader.h"
#include "python/agent_runner_slot.h"
#include "python/errors.h"
#include "python/interpreter_lock.h"
#include "python/text_callback_call.h"

namespace kel::python {

namespace {

// A native thread (a runtime worker) gets a Python thread state at its first
// agent call and keeps it: one lock-holding count is taken and never given
// back, with the lock itself released at once. Later calls then only take and
// give back the lock instead of making and deleting a thread state each
// time. The interpreter frees the kept states when it finalises.
void keep_thread_state() {
  thread_local bool checked = false;
  if (checked) return;
  if (PyGILState_GetThisThreadState() != nullptr) {
    checked = true;
    return;
  }
  CallbackLockScope lock;  // refused once the interpreter has begun to exit
  if (!lock.entered()) return;
  checked = true;
  PyGILState_Ensure();  // the hold that is never given back; the scope releases the lock
}

}  // namespace

async::Task<multi::AgentRunResult> PythonAgentRunner::run(const formats::AgentSpec& spec,
                                                          const std::string& task,
                                                          const engine::Runtime&,
                                                          multi::AgentMailbox&) {
  keep_thread_state();
  Result<std::string> reply =
      call_with_two_texts(callable_.get(), formats::write_agent_spec_json(spec), task,
                          PanicRule::take_as_error, &task_text_);
  if (!reply) co_return Err(multi::AgentFailed{spec.name, "Python agent error: " + reply.error()});
  auto output = multi::read_agent_output_text(reply.value());
  if (!output)
    co_return Err(
        multi::AgentFailed{spec.name, "invalid AgentOutput JSON: " + output.error().display()});
  co_return std::move(output).value();
}

multi::SharedAgentRunner resolve_agent_runner(PyRef agent_fn) {
  if (!agent_fn) {
    AgentRunnerSlot& slot = global_agent_runner();
    std::lock_guard lock(slot.mutex);
    if (slot.runner) agent_fn = PyRef::borrowed(slot.runner.get());
  }
  if (!agent_fn)
    raise_error(PyExc_RuntimeError,
                "no agent runner: pass agent_fn or call register_agent_runner() first");
  return std::make_shared<PythonAgentRunner>(std::move(agent_fn));
}

}  // namespace kel::python
