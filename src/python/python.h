// python: the extension module kel_runtime. callable_table.cpp describes every callable once
// (name, parameters, docstring, whether it releases the interpreter lock); the module and the
// KelRuntime type are built from it (module.cpp, kel_runtime_type.h), and the method bodies
// live in one file per family (*_methods.cpp, *_functions.cpp). Every other component is
// reached through its face alone.
//
// Face: none; the module is the top of the build and no component includes it.
#pragma once
