// The module's initialisation entry: creates "kel_runtime" (empty docstring,
// no per-module state, no static method table), then adds the KelRuntime
// class and the module functions in their published order, and registers the
// interpreter-exit hook that stops callbacks into Python before finalisation.
// Nothing else happens at import: no thread, no task runtime, no file, no
// environment.
// A second initialisation in one process fails with ImportError.
#include <Python.h>

#include "python/callable_table.h"
#include "python/errors.h"
#include "python/fault_guard.h"
#include "python/interpreter_lock.h"
#include "python/kel_runtime_type.h"
#include "python/module_attributes.h"
#include "python/python_ref.h"

namespace kel::python {

namespace {

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "kel_runtime", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* g_module_cell = nullptr;

void add_function(PyObject* module, PyObject* module_name, PyMethodDef& def) {
  PyRef function = PyRef::owned(PyCMethod_New(&def, module, module_name, nullptr));
  if (!function) raise_current_error();
  PyRef name = PyRef::owned(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) raise_current_error();
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (text == nullptr) raise_current_error();
  add_module_attribute(module, text, function.get());
}

void init_kel_runtime_module(PyObject* module) {
  add_kel_runtime_class(module, kel_runtime_method_defs());
  PyRef module_name = PyRef::owned(PyModule_GetNameObject(module));
  if (!module_name) raise_current_error();
  for (PyMethodDef& def : module_function_defs()) add_function(module, module_name.get(), def);
}

}  // namespace

void add_module_attribute(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::owned(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current_error();
    PyErr_Clear();
    all = PyRef::owned(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) raise_current_error();
  }
  PyRef text = PyRef::owned(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) raise_current_error();
  if (PyObject_SetAttrString(module, name, value) < 0) raise_current_error();
}

}  // namespace kel::python

PyMODINIT_FUNC PyInit_kel_runtime() {
  using namespace kel::python;
  return run_guarded([]() -> PyObject* {
    if (g_module_cell != nullptr)
      raise_error(PyExc_ImportError,
                  "kel_runtime may be initialised only once per interpreter process");
    PyRef module = PyRef::owned(PyModule_Create(&kModuleDef));
    if (!module) raise_current_error();
    if (!register_interpreter_exit_hook()) raise_current_error();
    init_kel_runtime_module(module.get());
    g_module_cell = PyRef::borrowed(module.get()).release();
    return module.release();
  });
}
