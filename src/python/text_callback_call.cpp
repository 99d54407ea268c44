#include "python/text_callback_call.h"

#include <cstring>
#include <optional>

#include "python/interpreter_lock.h"

namespace kel::python {

namespace {

PyObject* new_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Appends the bytes of `text` after its first `kept` (a character boundary,
// since they are the whole UTF-8 form of `*str`) to `*str`, which grows in
// place when nothing else holds it. False with no error set when those bytes
// do not decode; false with an error set and `*str` null when appending fails.
bool append_rest(PyObject** str, std::string_view text, std::size_t kept) {
  PyRef rest = PyRef::owned(new_text(text.substr(kept)));
  if (!rest) {
    PyErr_Clear();  // the whole text is decoded again, for the error it gives
    return false;
  }
  PyUnicode_Append(str, rest.get());
  return *str != nullptr;
}

// The call's failure from the exception it raised. A Ctrl-C that interrupted
// the callback re-arms the interrupt, so that it is not used up by the
// callback alone but also reaches the code that made the call. It is re-armed
// after the display is taken: taking it runs Python code, which would use the
// interrupt up again. A call the callback serves that Ctrl-C ended already
// (whose KeyboardInterrupt reached the callback through a call nested in it)
// has had its interrupt: re-armed, it would be a second one.
Result<std::string> raised_failure() {
  const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
  std::string display = take_exception_display();
  const CallInterruption* served = served_call();
  if (interrupted && (served == nullptr || !served->is_set())) PyErr_SetInterrupt();
  return Err(std::move(display));
}

}  // namespace

PyObject* KeptText::str_for(std::string_view text) {
  if (last_) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(last_.get(), &size);
    const auto kept = static_cast<std::size_t>(size);
    if (data == nullptr) {
      PyErr_Clear();
    } else if (kept <= text.size() && std::memcmp(data, text.data(), kept) == 0) {
      if (kept < text.size()) {
        PyObject* str = last_.release();
        const bool appended = append_rest(&str, text, kept);
        last_ = PyRef::owned(str);
        if (!appended && PyErr_Occurred() != nullptr) return nullptr;
        if (!appended) return fresh(text);
      }
      return PyRef::borrowed(last_.get()).release();
    }
  }
  return fresh(text);
}

PyObject* KeptText::fresh(std::string_view text) {
  PyObject* str = new_text(text);
  last_ = str != nullptr ? PyRef::borrowed(str) : PyRef();
  return str;
}

namespace {

Result<std::string> call_holding_lock(PyObject* callable, const std::string& first,
                                      const std::string& second, KeptText* kept_second,
                                      const CallInterruption* serving) {
  ServingCall served(serving);
  PyRef arguments = PyRef::owned(PyTuple_New(2));
  if (!arguments) return Err(take_exception_display());
  PyTuple_SetItem(arguments.get(), 0,
                  new_text(first));  // steals; a null item shows as the call's error
  PyTuple_SetItem(arguments.get(), 1,
                  kept_second != nullptr ? kept_second->str_for(second) : new_text(second));
  PyRef reply;
  if (PyErr_Occurred() == nullptr)
    reply = PyRef::owned(
        let_go_at_exit([&] { return PyObject_Call(callable, arguments.get(), nullptr); }));
  // Taking an exception's display, or dropping a reply that is not a str, may run Python code.
  if (!reply) return let_go_at_exit(raised_failure);
  if (!PyUnicode_Check(reply.get())) {
    set_cannot_convert(reply.get(), "str");
    return let_go_at_exit([&] {
      reply.reset();
      return Err(take_exception_display());
    });
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(reply.get(), &size);
  if (data == nullptr) return Err(take_exception_display());
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Result<std::string> call_with_two_texts(PyObject* callable, const std::string& first,
                                        const std::string& second, KeptText* kept_second,
                                        const CallInterruption* serving) {
  keep_callback_thread_state();
  std::optional<Result<std::string>> outcome;
  auto call = [&] { outcome = call_holding_lock(callable, first, second, kept_second, serving); };
  if (!callback_turns().run(call)) return Err(std::string("the interpreter is shutting down"));
  return std::move(*outcome);
}

}  // namespace kel::python
