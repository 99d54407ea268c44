/*
 * Bridges an engine tool call to a Python callable and back through JSON text. The parameters are
 * serialised first, then the callable runs on the current thread or in a pool job, and its reply
 * is parsed into a value.
 */
#include "python/python_tool_callback.h"

#include <utility>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "python/text_callback_call.h"

namespace kel::python {

std::shared_ptr<engine::ToolCallback> tool_callback_of(PyRef tool_fn) {
  if (Py_IsNone(tool_fn.get())) return nullptr;
  return std::make_shared<PythonToolCallback>(std::move(tool_fn));
}

async::Task<Result<json::Value>> PythonToolCallback::call(const std::string& tool,
                                                          const json::Value& parameters,
                                                          const engine::ToolCallOrigin& origin) {
  std::string text = json::to_compact(parameters);
  // A time-limited call goes to the pool even where blocking is allowed, because an inline call
  // would hold this thread until the callable returned.
  if (!origin.time_limited && async::may_block_here()) {
    async::ReentryScope reentry;
    co_return call_here(tool, text, origin.serving);
  }
  // Named, not temporary: a temporary in a co_await expression is destroyed twice by g++ 12.
  auto job = [self = shared_from_this(), tool, text = std::move(text), serving = origin.serving] {
    return self->call_here(tool, text, serving);
  };
  co_return co_await async::spawn_blocking(std::move(job));
}

Result<json::Value> PythonToolCallback::call_here(const std::string& tool,
                                                  const std::string& parameters,
                                                  const engine::ServedActions& serving) const {
  // Opened here, not in the caller, so that it is in force on whichever thread runs the callable.
  engine::ServingScope scope(serving);
  Result<std::string> reply = call_with_two_texts(callable_.get(), tool, parameters);
  if (!reply) return Err("Python tool error: " + std::move(reply).error());
  // The reply must itself be JSON: the text {"a":1} gives an object, while a bare ok is an error.
  auto value = json::parse_value(*reply);
  if (!value) return Err("invalid tool result JSON: " + value.error().display());
  return std::move(value).value();
}

}  // namespace kel::python
