// The one way native code calls a Python callback: two str arguments in, one
// str back, with the interpreter lock taken for the call on whatever thread
// this is (CallbackLockScope) and given back before returning.
//
// An exception raised by the call, or a reply that is not a str, is returned
// as the exception's display (see take_exception_display and its PanicRule);
// no Python exception is left set. A KeyboardInterrupt raised by the call is
// its failure too and re-arms the interrupt (PyErr_SetInterrupt), so that the
// caller's signal check sees the Ctrl-C as well. The reply is copied out as
// UTF-8.
#pragma once

#include <Python.h>

#include <string>

#include "core/result.h"
#include "python/errors.h"

namespace kel::python {

Result<std::string> call_with_two_texts(PyObject* callable, const std::string& first,
                                        const std::string& second, PanicRule panic_rule);

}  // namespace kel::python
