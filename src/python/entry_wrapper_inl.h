// Template part of entry_wrapper.h.
#pragma once

#include <cxxabi.h>

#include <exception>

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
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter ends this thread (pthread_exit at finalisation): let it unwind
  } catch (const std::exception& e) {
    return raise_fault(e.what());
  } catch (...) {
    return raise_fault(nullptr);
  }
}

}  // namespace kel::python
