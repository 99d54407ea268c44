// The table of every Python callable and the CPython method definitions made
// from it: the KelRuntime methods (in class order), the constructor's
// description, and the module functions (in the order the module adds them).
// The definitions are built once, under the interpreter lock, and live for
// the process.
#pragma once

#include <Python.h>

#include <span>

#include "python/callable_spec.h"

namespace kel::python {

// Null-terminated, for the type's Py_tp_methods slot.
PyMethodDef* kel_runtime_method_defs();
std::span<PyMethodDef> module_function_defs();
// The constructor: no parameters, named "KelRuntime.__new__()" in errors.
const CallableSpec& kel_runtime_new_spec();

}  // namespace kel::python
