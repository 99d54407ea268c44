/*
 * Turns the raw arguments of a Python call into C++ values in two stages. bind_arguments fills one
 * slot per parameter, first by position, then by keyword, and then checks that the required ones
 * are there; the slots borrow from args and kwargs, so they are valid only while those live.
 * convert_kind then picks a converter for one slot at compile time. A failing step leaves the
 * Python error set and throws PythonErrorSet, which convert_kind catches to put the parameter's
 * name into a TypeError.
 */
#include "python/argument_binding.h"

#include <cstring>
#include <limits>
#include <vector>

#include "core/path_component.h"
#include "python/errors.h"
#include "python/python_ref.h"

namespace kel::python {

namespace {

constexpr const char* kStrAsListMessage = "Can't extract `str` to `Vec`";
constexpr const char* kOutOfRange32 = "out of range integral type conversion attempted";

std::string to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_cannot_convert(object, "str");
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, hence the copy below. Using the size keeps embedded
  // NULs, and a lone surrogate fails here with UnicodeEncodeError.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) raise_current_error();
  return std::string(data, static_cast<std::size_t>(size));
}

// A path with NUL would name another file to every system call than to its caller.
std::string to_path(PyObject* object) {
  std::string path = to_text(object);
  if (auto refused = core::nul_in_path_error(path)) raise_error(PyExc_ValueError, *refused);
  return path;
}

std::uint64_t to_unsigned(PyObject* object, std::uint64_t most) {
  // Accepts an int or an object with __index__; a float is refused with TypeError instead of being
  // truncated.
  PyRef index = PyRef::owned(PyNumber_Index(object));
  if (!index) raise_current_error();
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The error return is also the valid value 2^64 - 1, so only the pending error tells them apart.
  // A negative number ends here as OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)
    raise_current_error();
  // For u32, 4294967295 passes and 4294967296 is refused; for u64 the limit is the type's own
  // maximum, so this never applies.
  if (value > most) raise_error(PyExc_OverflowError, kOutOfRange32);
  return value;
}

double to_real(PyObject* object) {
  double value = PyFloat_AsDouble(object);
  // -1.0 is a legal argument as well as the error return, so the error indicator decides.
  if (value == -1.0 && PyErr_Occurred() != nullptr) raise_current_error();
  return value;
}

// NumPy's boolean scalar, recognised by its type's module and name.
bool is_numpy_bool(PyObject* object) {
  // A failed lookup counts as no match and its error is cleared, so that none is left pending when
  // this returns false.
  auto attribute_is = [object](const char* attribute, const char* expected) {
    PyRef value = PyRef::owned(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), attribute));
    if (!value || !PyUnicode_Check(value.get())) {
      PyErr_Clear();
      return false;
    }
    const char* text = PyUnicode_AsUTF8AndSize(value.get(), nullptr);
    if (text == nullptr) PyErr_Clear();
    return text != nullptr && std::strcmp(text, expected) == 0;
  };
  return attribute_is("__module__", "numpy") && attribute_is("__name__", "bool_");
}

// Strict on purpose of type, not truth: 0, 1 or a string is refused instead of being read as true
// or false.
bool to_flag(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  if (!is_numpy_bool(object)) raise_cannot_convert(object, "bool");
  int truth = PyObject_IsTrue(object);
  if (truth < 0) raise_current_error();
  return truth == 1;
}

std::vector<std::string> to_text_list(PyObject* object) {
  // A str is itself a sequence of str, so without this check "abc" would become the list "a", "b",
  // "c".
  if (PyUnicode_Check(object)) raise_error(PyExc_TypeError, kStrAsListMessage);
  if (!PySequence_Check(object)) raise_cannot_convert(object, "Sequence");
  std::vector<std::string> texts;
  // The size only reserves memory. If it cannot be had, the error is cleared and the iteration
  // below still decides the contents.
  Py_ssize_t hint = PySequence_Size(object);
  if (hint < 0)
    PyErr_Clear();
  else
    texts.reserve(static_cast<std::size_t>(hint));
  PyRef iterator = PyRef::owned(PyObject_GetIter(object));
  if (!iterator) raise_current_error();
  while (PyRef item = PyRef::owned(PyIter_Next(iterator.get())))
    texts.push_back(to_text(item.get()));
  // PyIter_Next returns null both at the end and on an error, so a failed iteration would
  // otherwise pass as a shorter list.
  if (PyErr_Occurred() != nullptr) raise_current_error();
  return texts;
}

// As Python words it for a call of the object.
[[noreturn]] void raise_not_callable(PyObject* object) {
  std::string message = "'";  // appended piecewise, as in set_cannot_convert
  message.append(type_name_of(object)).append("' object is not callable");
  raise_error(PyExc_TypeError, message);
}

PyRef to_callable(PyObject* object, bool none_allowed) {
  // Gives a reference to None itself, not an empty PyRef, so an explicit None stays distinct from
  // a null reference.
  if (none_allowed && Py_IsNone(object)) return PyRef::borrowed(object);
  if (PyCallable_Check(object) == 0) raise_not_callable(object);
  return PyRef::borrowed(object);
}

// A converter's TypeError, raised again with the parameter's name in front.
[[noreturn]] void raise_with_parameter_name(const char* name) {
  // PyErr_ExceptionMatches also accepts subclasses of TypeError; the exact type is checked further
  // down, after the fetch.
  if (PyErr_Occurred() == nullptr || !PyErr_ExceptionMatches(PyExc_TypeError))
    throw PythonErrorSet{};
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Makes value a real exception instance, which the text and the cause are read from. It may
  // replace the pointers, so ownership is taken only afterwards.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::owned(type), owned_value = PyRef::owned(value),
        owned_tb = PyRef::owned(traceback);
  if (type != PyExc_TypeError) {  // a subclass passes unchanged
    // PyErr_Restore takes over all three references, hence the releases.
    PyErr_Restore(owned_type.release(), owned_value.release(), owned_tb.release());
    throw PythonErrorSet{};
  }
  PyRef text = PyRef::owned(PyObject_Str(value));
  if (!text) raise_current_error();
  const char* message = PyUnicode_AsUTF8AndSize(text.get(), nullptr);
  if (message == nullptr) raise_current_error();
  std::string wrapped = "argument '" + std::string(name) + "': " + message;
  PyRef replacement = PyRef::owned(PyObject_CallFunction(PyExc_TypeError, "s", wrapped.c_str()));
  if (!replacement) raise_current_error();
  // PyException_GetCause returns a new reference and PyException_SetCause takes it over, so cause
  // needs no release here.
  if (PyObject* cause = PyException_GetCause(value)) PyException_SetCause(replacement.get(), cause);
  PyErr_SetObject(PyExc_TypeError, replacement.get());
  throw PythonErrorSet{};
}

// Two names give 'a' and 'b'; three give 'a', 'b', and 'c', with a comma before the last.
std::string quoted_names_joined(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out.append("'").append(names[i]).append("'");
  }
  return out;
}

void bind_positional(const CallableSpec& spec, PyObject* args, BoundArguments& bound) {
  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given > static_cast<Py_ssize_t>(spec.param_count)) {
    // With 2 of 3 parameters required and 4 arguments given, the text reads "takes from 2 to 3
    // positional arguments but 4 were given".
    const std::size_t required = spec.required_count();
    const std::string verb = given == 1 ? "was" : "were";
    std::string takes = required == spec.param_count ? std::to_string(spec.param_count)
                                                     : "from " + std::to_string(required) + " to " +
                                                           std::to_string(spec.param_count);
    raise_error(PyExc_TypeError, full_name_of(spec) + " takes " + takes +
                                     " positional arguments but " + std::to_string(given) + " " +
                                     verb + " given");
  }
  for (Py_ssize_t i = 0; i < given; ++i)
    bound[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
}

void bind_keywords(const CallableSpec& spec, PyObject* kwargs, BoundArguments& bound) {
  if (kwargs == nullptr) return;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    const std::string name = to_text(key);
    std::size_t i = 0;
    while (i < spec.param_count && name != spec.params[i].name) ++i;
    if (i == spec.param_count)
      raise_error(PyExc_TypeError,
                  full_name_of(spec) + " got an unexpected keyword argument '" + name + "'");
    // The slot was already filled, as when f(1, a=2) gives the first parameter a by position too.
    if (bound[i] != nullptr)
      raise_error(PyExc_TypeError,
                  full_name_of(spec) + " got multiple values for argument '" + name + "'");
    bound[i] = value;
  }
}

void check_required(const CallableSpec& spec, const BoundArguments& bound) {
  std::vector<const char*> missing;
  // Treats the first required_count() parameters as the required ones, so a spec must list
  // optional parameters last.
  for (std::size_t i = 0; i < spec.required_count(); ++i)
    if (bound[i] == nullptr) missing.push_back(spec.params[i].name);
  if (missing.empty()) return;
  raise_error(PyExc_TypeError, full_name_of(spec) + " missing " + std::to_string(missing.size()) +
                                   " required positional " +
                                   (missing.size() == 1 ? "argument" : "arguments") + ": " +
                                   quoted_names_joined(missing));
}

}  // namespace

std::string full_name_of(const CallableSpec& spec) {
  return (spec.is_method ? std::string("KelRuntime.") : std::string()) + spec.name + "()";
}

BoundArguments bind_arguments(const CallableSpec& spec, PyObject* args, PyObject* kwargs) {
  // Starts with null in each slot, which the later steps read as "not given". Positions must be
  // bound before keywords for a double value to be noticed.
  BoundArguments bound{};
  bind_positional(spec, args, bound);
  bind_keywords(spec, kwargs, bound);
  check_required(spec, bound);
  return bound;
}

template <ParamKind K>
KindValue<K> convert_kind(const char* name, PyObject* object) {
  // The last branch serves both callable kinds. Only PythonErrorSet is caught, so another C++
  // exception, such as one from a failed allocation, passes through unchanged.
  try {
    if constexpr (K == ParamKind::text)
      return to_text(object);
    else if constexpr (K == ParamKind::path)
      return to_path(object);
    else if constexpr (K == ParamKind::u32)
      return static_cast<std::uint32_t>(
          to_unsigned(object, std::numeric_limits<std::uint32_t>::max()));
    else if constexpr (K == ParamKind::u64)
      return to_unsigned(object, std::numeric_limits<std::uint64_t>::max());
    else if constexpr (K == ParamKind::real)
      return to_real(object);
    else if constexpr (K == ParamKind::flag)
      return to_flag(object);
    else if constexpr (K == ParamKind::text_list)
      return to_text_list(object);
    else
      return to_callable(object, K == ParamKind::callable_or_none);
  } catch (const PythonErrorSet&) {
    raise_with_parameter_name(name);
  }
}

// The template's body is visible only here, so each kind used by other sources needs its
// instantiation below; a new ParamKind without one fails to link.
template std::string convert_kind<ParamKind::text>(const char*, PyObject*);
template std::string convert_kind<ParamKind::path>(const char*, PyObject*);
template std::uint32_t convert_kind<ParamKind::u32>(const char*, PyObject*);
template std::uint64_t convert_kind<ParamKind::u64>(const char*, PyObject*);
template double convert_kind<ParamKind::real>(const char*, PyObject*);
template bool convert_kind<ParamKind::flag>(const char*, PyObject*);
template std::vector<std::string> convert_kind<ParamKind::text_list>(const char*, PyObject*);
template PyRef convert_kind<ParamKind::callable>(const char*, PyObject*);
template PyRef convert_kind<ParamKind::callable_or_none>(const char*, PyObject*);

}  // namespace kel::python
