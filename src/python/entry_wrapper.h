// The entry wrapper every callable runs through.
//
// Order within one call: mark the lock as held (applying queued releases),
// bind the arguments, run the self check (methods), convert the arguments,
// run the body, convert its result, release the borrow. A PythonErrorSet
// leaves its exception current; any other C++ exception becomes the panic
// exception with the fault's text; a second fault while turning one into an
// exception stops the process ("uncaught panic at ffi boundary"). The one
// exception let through is the forced unwind of a thread that the interpreter
// ends while it re-takes the lock during finalisation. Converted
// arguments and the borrow are released before the exception reaches Python.
#pragma once

#include <Python.h>

#include "python/callable_spec.h"

namespace kel::python {

PyObject* run_callable(const CallableSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs);

// Runs `fn` (returning a new reference or null) under the same fault rules.
template <class Fn>
PyObject* run_guarded(Fn&& fn);

// The panic exception is made current for a fault; returns null.
PyObject* raise_fault(const char* message) noexcept;

}  // namespace kel::python

#include "python/entry_wrapper_inl.h"
