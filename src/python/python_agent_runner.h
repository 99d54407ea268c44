// PythonAgentRunner: the multi-agent runner over a Python callable, and the
// rule that picks the callable for a call.
//
// Each run writes the agent's spec as compact JSON and calls the callable
// with two positional str arguments (spec text, task text) where blocking is
// allowed, never on a worker: on the thread that drives the pattern through
// the blocking entry (sequential runs, synthesizers, the supervisor, the
// reducer), else on the blocking pool (parallel runs, mappers), the awaiting
// run suspended meanwhile. The callable may call any method or function of
// the module, a pattern included, as from top-level Python. It runs under the
// interpreter lock (call_with_two_texts: on its own thread, or on the thread
// holding the lock for the calls queued behind it), and the str it returns is
// copied and read as an AgentOutput. The engine runtime and the mailbox are
// ignored (so the patterns may hand every run the context's common runtime).
// Agents that run concurrently therefore run their Python code one at a time;
// a callable that releases the lock (sleeping, waiting on I/O) lets another
// agent's callable run meanwhile. A pool thread keeps the Python thread state
// of its first agent call for later ones, until it ends. The task's str is
// kept from one run to the next (see KeptText), so agents handed the same
// task, or each a longer prompt, cost no fresh decoding.
//
// Failures are the agent's `AgentFailed` (its spec's name) with "Python agent
// error: {}" (the exception's display, also for a panic exception, or a
// reply that is not a str) or "invalid AgentOutput JSON: {}" (the reader's message). They are
// never raised to Python.
//
// A runner serves one call of a pattern: that call's blocking entry sets the
// runner's `interruption` when Ctrl-C ends it (call_interruption.h). Its
// callables run marked as serving that call, so a call they make (asking the
// local model) ends with KeyboardInterrupt too, also on a pool thread, and
// an agent that would start after it does not run ("Python agent error:
// KeyboardInterrupt").
//
// Ownership: held by shared pointer; holds one reference to the callable
// (released under the lock or queued, see python_ref.h), and a run on the
// pool holds the runner and its own texts. Safe to call from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "multi/agent_runner.h"
#include "python/call_interruption.h"
#include "python/python_ref.h"
#include "python/text_callback_call.h"

namespace kel::python {

class PythonAgentRunner final : public multi::AgentRunnerFn,
                                public std::enable_shared_from_this<PythonAgentRunner> {
 public:
  explicit PythonAgentRunner(PyRef callable) : callable_(std::move(callable)) {}
  async::Task<multi::AgentRunResult> run(const formats::AgentSpec& spec, const std::string& task,
                                         const engine::Runtime& runtime,
                                         multi::AgentMailbox& mailbox) override;
  bool reads_engine_runtime() const override { return false; }
  CallInterruption& interruption() { return interruption_; }

 private:
  Result<std::string> call_here(const std::string& spec_json, const std::string& task);

  PyRef callable_;
  KeptText task_text_;  // touched under the interpreter lock only
  CallInterruption interruption_;
};

// With the interpreter lock held: a runner over `agent_fn` when given, else
// over the callable stored by register_agent_runner, else raises
// RuntimeError "no agent runner: pass agent_fn or call
// register_agent_runner() first". The stored callable is read once.
std::shared_ptr<PythonAgentRunner> resolve_agent_runner(std::optional<PyRef> agent_fn);

}  // namespace kel::python
