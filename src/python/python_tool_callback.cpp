#include "python/python_tool_callback.h"

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "python/errors.h"
#include "python/interpreter_lock.h"

namespace kel::python {

namespace {

constexpr const char* kToolErrorPrefix = "Python tool error: ";

PyObject* new_text(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

std::shared_ptr<engine::ToolCallback> tool_callback_of(PyRef tool_fn) {
  if (Py_IsNone(tool_fn.get())) return nullptr;
  return std::make_shared<PythonToolCallback>(std::move(tool_fn));
}

Result<std::string> PythonToolCallback::call_under_lock(const std::string& tool,
                                                        const std::string& parameters) const {
  CallbackLockScope lock;
  PyRef arguments = PyRef::owned(PyTuple_New(2));
  if (!arguments) return Err(kToolErrorPrefix + take_exception_display());
  PyTuple_SetItem(arguments.get(), 0,
                  new_text(tool));  // steals; a null item shows as the call's error
  PyTuple_SetItem(arguments.get(), 1, new_text(parameters));
  PyRef reply;
  if (PyErr_Occurred() == nullptr)
    reply = PyRef::owned(PyObject_Call(callable_.get(), arguments.get(), nullptr));
  if (!reply) return Err(kToolErrorPrefix + take_exception_display());
  if (!PyUnicode_Check(reply.get())) {
    set_cannot_convert(reply.get(), "str");
    return Err(kToolErrorPrefix + take_exception_display());
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(reply.get(), &size);
  if (data == nullptr) return Err(kToolErrorPrefix + take_exception_display());
  return std::string(data, static_cast<std::size_t>(size));
}

async::Task<Result<json::Value>> PythonToolCallback::call(const std::string& tool,
                                                          const json::Value& parameters) {
  Result<std::string> reply = call_under_lock(tool, json::to_compact(parameters));
  if (!reply) co_return Err(std::move(reply).error());
  auto value = json::parse_value(*reply);
  if (!value) co_return Err("invalid tool result JSON: " + value.error().display());
  co_return std::move(value).value();
}

}  // namespace kel::python
