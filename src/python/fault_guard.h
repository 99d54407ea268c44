// The guard every entry from Python into native code runs under.
//
// `run_guarded` marks the interpreter lock as held (applying queued
// releases) and runs its function, which returns a new reference or null. A
// PythonErrorSet leaves its exception current; any other C++ exception
// becomes the panic exception with the fault's text; a second fault while
// turning one into an exception stops the process ("uncaught panic at ffi
// boundary"). The one exception let through is the forced unwind of a thread
// that the interpreter ends while it re-takes the lock during finalisation.
#pragma once

#include <Python.h>

#include <exception>

#include "core/thread_exit_unwind.h"
#include "python/errors.h"
#include "python/interpreter_lock.h"

namespace kel::python {

// The panic exception is made current for a fault; returns null.
PyObject* raise_fault(const char* message) noexcept;

template <class Fn>
PyObject* run_guarded(Fn&& fn) {
  InterpreterLockScope scope;
  try {
    return fn();
  } catch (const PythonErrorSet&) {
    return nullptr;
  } catch (const std::exception& e) {
    return raise_fault(e.what());
  } catch (...) {
    // The interpreter ends this thread (pthread_exit at finalisation): let it unwind.
    if (core::thread_is_ending()) throw;
    return raise_fault(nullptr);
  }
}

}  // namespace kel::python
