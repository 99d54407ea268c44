// PythonToolCallback: the engine's ToolCallback over a Python callable.
//
// Each call writes the parameters as compact JSON text and runs the callable
// where blocking is allowed, never on a worker, inside a ServingScope of the
// actions it serves: on the thread that drives the proposal (the caller of
// execute_proposal) when the action's time limit cannot end the call (none,
// or zero), else on the blocking pool. There it takes the interpreter lock
// itself, calls the callable with two positional str arguments (tool name,
// parameters text), copies the str it returns and gives the lock back before
// parsing the text as JSON. The callable may call any method of the module
// meanwhile, as from top-level Python (the blocking ones park its thread). A
// time-limited attempt may abandon the call: the pool job owns the callable
// and its texts, runs on to its end, and its reply is dropped.
//
// Errors are values: an exception, or a reply that is not a str, gives
// "Python tool error: {}" with the exception's display (a panic exception
// raised further in included, so that the action fails and its proposal rolls
// back); text that is not JSON gives "invalid tool result JSON: {}" with the
// reader's message.
//
// Ownership: held by shared pointer; holds one reference to the callable,
// released under the lock or queued (see python_ref.h). Safe to call from any
// thread.
#pragma once

#include <memory>
#include <string>

#include "engine/engine_attachments.h"
#include "python/python_ref.h"

namespace kel::python {

class PythonToolCallback final : public engine::ToolCallback,
                                 public std::enable_shared_from_this<PythonToolCallback> {
 public:
  explicit PythonToolCallback(PyRef callable) : callable_(std::move(callable)) {}
  async::Task<Result<json::Value>> call(const std::string& tool, const json::Value& parameters,
                                        const engine::ToolCallOrigin& origin) override;

 private:
  Result<json::Value> call_here(const std::string& tool, const std::string& parameters,
                                const engine::ServedActions& serving) const;

  PyRef callable_;
};

// The callback a `tool_fn` argument installs: none for None, so that the
// engine's own tools and the built-in tools answer every call. The
// interpreter lock must be held.
std::shared_ptr<engine::ToolCallback> tool_callback_of(PyRef tool_fn);

}  // namespace kel::python
