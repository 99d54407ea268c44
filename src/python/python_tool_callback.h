// PythonToolCallback: the engine's ToolCallback over a Python callable.
//
// Each call writes the parameters as compact JSON text, takes the interpreter
// lock itself (on whatever thread runs the proposal), calls the callable with
// two positional str arguments (tool name, parameters text), copies the str
// it returns and gives the lock back before parsing the text as JSON. It
// completes without suspending.
//
// Errors are values: an exception, or a reply that is not a str, gives
// "Python tool error: {}" with the exception's display; text that is not JSON
// gives "invalid tool result JSON: {}" with the reader's message. A panic
// exception raised in the callable is not an error value: it is continued as
// a fault, so the outermost method ends with the panic exception.
//
// Ownership: holds one reference to the callable, released under the lock or
// queued (see python_ref.h). Safe to call from any thread.
#pragma once

#include <memory>
#include <string>

#include "engine/engine_attachments.h"
#include "python/python_ref.h"

namespace kel::python {

class PythonToolCallback final : public engine::ToolCallback {
 public:
  explicit PythonToolCallback(PyRef callable) : callable_(std::move(callable)) {}
  async::Task<Result<json::Value>> call(const std::string& tool,
                                        const json::Value& parameters) override;

 private:
  PyRef callable_;
};

// The callback a `tool_fn` argument installs: none for None, so that the
// engine's own tools and the built-in tools answer every call. The
// interpreter lock must be held.
std::shared_ptr<engine::ToolCallback> tool_callback_of(PyRef tool_fn);

}  // namespace kel::python
