/*
 * Builds the Python objects handed back as results, each returned as a reference the caller owns.
 * Newly allocated objects pass through one null check that throws a fault, while the shared True,
 * False and None objects only gain a reference.
 */
#include "python/result_conversion.h"

#include "python/errors.h"
#include "python/python_ref.h"

namespace kel::python {

namespace {

PyObject* made(PyObject* object) {
  if (object == nullptr) throw Fault("the interpreter could not allocate a result object");
  return object;
}

}  // namespace

PyObject* text_result(std::string_view text) {
  return made(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* path_result(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // Decoded with "replace" because a native path may hold bytes that strict UTF-8 decoding would
  // reject.
  return made(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyObject* unsigned_result(std::uint64_t value) {
  return made(PyLong_FromUnsignedLongLong(value));
}

PyObject* flag_result(bool value) {
  PyObject* object = value ? Py_True : Py_False;
  Py_IncRef(object);
  return object;
}

PyObject* none_result() {
  Py_IncRef(Py_None);
  return Py_None;
}

PyObject* text_list_result(const std::vector<std::string>& texts) {
  // Held by a PyRef so that a fault while making a later item releases the partly filled list.
  PyRef list = PyRef::owned(made(PyList_New(static_cast<Py_ssize_t>(texts.size()))));
  for (std::size_t i = 0; i < texts.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                   text_result(texts[i]));  // steals the item
  return list.release();
}

}  // namespace kel::python
