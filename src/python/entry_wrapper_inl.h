// Template part of entry_wrapper.h.
#pragma once

#include <exception>

#include "core/thread_exit_unwind.h"
#include "python/errors.h"
#include "python/interpreter_lock.h"

namespace kel::python {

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
