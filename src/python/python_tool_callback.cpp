#include "python/python_tool_callback.h"

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "python/text_callback_call.h"

namespace kel::python {

std::shared_ptr<engine::ToolCallback> tool_callback_of(PyRef tool_fn) {
  if (Py_IsNone(tool_fn.get())) return nullptr;
  return std::make_shared<PythonToolCallback>(std::move(tool_fn));
}

async::Task<Result<json::Value>> PythonToolCallback::call(const std::string& tool,
                                                          const json::Value& parameters) {
  Result<std::string> reply = call_with_two_texts(
      callable_.get(), tool, json::to_compact(parameters), PanicRule::continue_as_fault);
  if (!reply) co_return Err("Python tool error: " + std::move(reply).error());
  auto value = json::parse_value(*reply);
  if (!value) co_return Err("invalid tool result JSON: " + value.error().display());
  co_return std::move(value).value();
}

}  // namespace kel::python
