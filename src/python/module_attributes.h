// Adding a public name to the module: the name is appended to the module's
// __all__ (created on first use) and bound as its attribute. Needs the lock;
// failures are raised as PythonErrorSet.
#pragma once

#include <Python.h>

namespace kel::python {

void add_module_attribute(PyObject* module, const char* name, PyObject* value);

}  // namespace kel::python
