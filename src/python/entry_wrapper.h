// The entry wrapper every callable runs through.
//
// Order within one call, under the fault guard (fault_guard.h): bind the
// arguments, run the self check (methods), then the row's entry
// (callable_rows.h): convert the arguments, run the body, convert its result;
// release the borrow. Converted arguments and the borrow are released before
// an exception reaches Python.
#pragma once

#include <Python.h>

#include "python/callable_spec.h"

namespace kel::python {

PyObject* run_callable(const CallableSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kel::python
