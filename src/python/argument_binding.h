// Argument binding and conversion, driven by a CallableSpec.
//
// `bind_arguments` places the positional and keyword arguments of a call in
// one slot per parameter (borrowed references; null for an omitted one) and
// raises TypeError "{} takes {} positional arguments but {} {} given",
// "{} takes from {} to {} positional arguments but {} {} given",
// "{} got an unexpected keyword argument '{}'",
// "{} got multiple values for argument '{}'" and
// "{} missing {} required positional {}: {}" ('a', 'b', and 'c'), the first
// placeholder being "KelRuntime.name()" for methods and "name()" for functions.
//
// `convert_kind` converts one given argument of a parameter by its kind
// (callable_rows.h converts a call's arguments with it, in parameter order,
// the first failure ending the call). A TypeError of a converter is raised
// again as TypeError "argument '{}': {}" with its cause kept; other errors
// (the OverflowError of an integer out of range, a UnicodeEncodeError) pass
// as they are. A callback argument that cannot be called (None included,
// unless the parameter allows it) is refused here, before any work, with
// "'{}' object is not callable" (the type's name), rather than failing each
// later call.
//
// Errors are raised as PythonErrorSet. Needs the interpreter lock; only the
// callable kinds take a reference.
#pragma once

#include <Python.h>

#include <string>

#include "python/callable_spec.h"

namespace kel::python {

// "KelRuntime.state_set()" or "verify()".
std::string full_name_of(const CallableSpec& spec);

BoundArguments bind_arguments(const CallableSpec& spec, PyObject* args, PyObject* kwargs);

// `object` (not null) as the argument of the parameter `name`, of kind K.
template <ParamKind K>
KindValue<K> convert_kind(const char* name, PyObject* object);

}  // namespace kel::python
