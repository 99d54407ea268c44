// The table of every Python callable and the CPython method definitions made
// from it: the KelRuntime methods (in class order) and the module functions
// (in the order the module adds them).
// The definitions are built once, under the interpreter lock, and live for
// the process.
#pragma once

#include <Python.h>

#include <span>

namespace kel::python {

// Null-terminated, for the type's Py_tp_methods slot.
PyMethodDef* kel_runtime_method_defs();
std::span<PyMethodDef> module_function_defs();

}  // namespace kel::python
