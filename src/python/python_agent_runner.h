// PythonAgentRunner: the multi-agent runner over a Python callable, and the
// rule that picks the callable for a call.
//
// Each run writes the agent's spec as compact JSON, calls the callable with
// two positional str arguments (spec text, task text) under the interpreter
// lock (call_with_two_texts: on the thread that runs the agent, or on the
// worker holding the lock for the calls queued behind it), copies the str it
// returns and reads the text as an AgentOutput. The engine runtime and the mailbox are ignored (so
// the patterns may hand every run the context's common runtime). Agents that run concurrently
// therefore run their Python code one at a time; a callable that releases the lock (sleeping,
// waiting on I/O) lets another agent's callable run meanwhile. A worker thread keeps the Python
// thread state of its first agent call for later ones. A run completes without suspending. The
// task's str is kept from one run to the next (see KeptText), so agents handed the same task, or
// each a longer prompt, cost no fresh decoding.
//
// Failures are the agent's `AgentFailed` (its spec's name) with "Python agent
// error: {}" (the exception's display, also for a panic exception, such as a
// nested pattern call refused inside the callback, or a reply that is not a
// str) or "invalid AgentOutput JSON: {}" (the reader's message). They are
// never raised to Python.
//
// Ownership: holds one reference to the callable (released under the lock or
// queued, see python_ref.h). Safe to call from any thread.
#pragma once

#include <string>

#include "multi/agent_runner.h"
#include "python/python_ref.h"
#include "python/text_callback_call.h"

namespace kel::python {

class PythonAgentRunner final : public multi::AgentRunnerFn {
 public:
  explicit PythonAgentRunner(PyRef callable) : callable_(std::move(callable)) {}
  async::Task<multi::AgentRunResult> run(const formats::AgentSpec& spec, const std::string& task,
                                         const engine::Runtime& runtime,
                                         multi::AgentMailbox& mailbox) override;
  bool reads_engine_runtime() const override { return false; }

 private:
  PyRef callable_;
  KeptText task_text_;  // touched under the interpreter lock only
};

// With the interpreter lock held: a runner over `agent_fn` when given (not
// null), else over the callable stored by register_agent_runner, else raises
// RuntimeError "no agent runner: pass agent_fn or call
// register_agent_runner() first". The stored callable is read once.
multi::SharedAgentRunner resolve_agent_runner(PyRef agent_fn);

}  // namespace kel::python
