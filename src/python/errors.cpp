/*
 * Carries failures between C++ and Python's error indicator, and turns exceptions into text. The
 * raising functions set the indicator before they throw the empty PythonErrorSet, so the details
 * travel in the interpreter and not in the C++ object. The text helpers clear an error of their
 * own making and return a substitute string, so that building a message doesn't leave a second
 * failure behind.
 */
#include "python/errors.h"

#include "python/python_ref.h"

namespace kel::python {

namespace {

constexpr const char* kMissingException = "attempted to fetch exception but none was set";

constexpr const char* kPanicDoc =
    "Raised when native code called from Python faults.\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "usually propagates to the top of the program instead of being caught by\n"
    "`except Exception` handlers.";

// Gives an empty string for text with no UTF-8 form, such as a lone surrogate.
std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  // The buffer belongs to `text`, so it is copied before the caller drops its reference; the
  // explicit size keeps embedded NULs.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string str_of_exception(PyObject* value) {
  PyRef text = PyRef::owned(PyObject_Str(value));
  if (!text) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return utf8_of(text.get());
}

std::string qualified_name_of(PyObject* type) {
  PyRef name = PyRef::owned(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
  if (!name) {
    PyErr_Clear();
    return "<unknown>";
  }
  return utf8_of(name.get());
}

// The exception's value as an instance (PyErr_Fetch may give an unnormalised one).
struct FetchedException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

// Leaves the indicator clear and hands the caller the references to drop; with no exception set,
// all three are null.
FetchedException fetch_normalized() {
  FetchedException e;
  PyErr_Fetch(&e.type, &e.value, &e.traceback);
  if (e.type != nullptr) PyErr_NormalizeException(&e.type, &e.value, &e.traceback);
  return e;
}

}  // namespace

std::string type_name_of(PyObject* object) {
  return qualified_name_of(reinterpret_cast<PyObject*>(Py_TYPE(object)));
}

void set_cannot_convert(PyObject* object, const char* target) {
  std::string message = "'";  // appended piecewise: g++ 12 -O3 misreports `"'" + std::string`
  message.append(type_name_of(object))
      .append("' object cannot be converted to '")
      .append(target)
      .append("'");
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

void raise_cannot_convert(PyObject* object, const char* target) {
  set_cannot_convert(object, target);
  throw PythonErrorSet{};
}

void raise_error(PyObject* type, const std::string& message) {
  // Whole, with its length: a message quoting a path that holds NUL keeps what follows it.
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  // Python has already set an error for the failed decoding, and that one travels instead.
  if (text == nullptr) throw PythonErrorSet{};
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  throw PythonErrorSet{};
}

void raise_current_error() {
  if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, kMissingException);
  throw PythonErrorSet{};
}

// Returns a borrowed reference. A failed creation leaves `type` null, so the next call tries
// again.
PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    PyObject* made = PyErr_NewExceptionWithDoc("kel_runtime.PanicException", kPanicDoc,
                                               PyExc_BaseException, nullptr);
    if (made == nullptr) throw PythonErrorSet{};
    if (type == nullptr)
      type = made;  // creation may have let another thread in first
    else
      Py_DecRef(made);
  }
  return type;
}

void set_panic_exception(const std::string& message) {
  PyObject* type = panic_exception_type();
  PyRef text = PyRef::owned(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

// Clears the indicator, so other Python calls can be made before raise().
void KeptException::keep_current() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  type_ = PyRef::owned(type);
  value_ = PyRef::owned(value);
  traceback_ = PyRef::owned(traceback);
}

void KeptException::raise() {
  // PyErr_Restore takes over the three references, hence release(). If nothing was kept, the null
  // type clears the indicator and the next line reports SystemError.
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  raise_current_error();
}

// A ValueError made with "bad" gives "ValueError: bad"; the exception is consumed, not left
// current.
std::string take_exception_display() {
  FetchedException e = fetch_normalized();
  if (e.type == nullptr) return "SystemError: " + std::string(kMissingException);
  std::string display = qualified_name_of(e.type) + ": " + str_of_exception(e.value);
  Py_DecRef(e.type);
  if (e.value != nullptr) Py_DecRef(e.value);
  if (e.traceback != nullptr) Py_DecRef(e.traceback);
  return display;
}

}  // namespace kel::python
