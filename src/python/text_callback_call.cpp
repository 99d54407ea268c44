#include "python/text_callback_call.h"

#include "python/interpreter_lock.h"
#include "python/python_ref.h"

namespace kel::python {

namespace {

PyObject* new_text(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The call's failure from the exception it raised. A Ctrl-C that interrupted
// the callback re-arms the interrupt, so that it is not used up by the
// callback alone but also reaches the code that made the call. It is re-armed
// after the display is taken: taking it runs Python code, which would use the
// interrupt up again.
Result<std::string> raised_failure(PanicRule panic_rule) {
  const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
  std::string display = take_exception_display(panic_rule);
  if (interrupted) PyErr_SetInterrupt();
  return Err(std::move(display));
}

}  // namespace

Result<std::string> call_with_two_texts(PyObject* callable, const std::string& first,
                                        const std::string& second, PanicRule panic_rule) {
  CallbackLockScope lock;  // outlives every reference below
  if (!lock.entered()) return Err(std::string("the interpreter is shutting down"));
  PyRef arguments = PyRef::owned(PyTuple_New(2));
  if (!arguments) return Err(take_exception_display(panic_rule));
  PyTuple_SetItem(arguments.get(), 0,
                  new_text(first));  // steals; a null item shows as the call's error
  PyTuple_SetItem(arguments.get(), 1, new_text(second));
  PyRef reply;
  if (PyErr_Occurred() == nullptr)
    reply = PyRef::owned(PyObject_Call(callable, arguments.get(), nullptr));
  if (!reply) return raised_failure(panic_rule);
  if (!PyUnicode_Check(reply.get())) {
    set_cannot_convert(reply.get(), "str");
    return Err(take_exception_display(panic_rule));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(reply.get(), &size);
  if (data == nullptr) return Err(take_exception_display(panic_rule));
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace kel::python
