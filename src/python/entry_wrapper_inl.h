// Template part of entry_wrapper.h.
#pragma once

#include <exception>

#include "python/errors.h"
#include "python/interpreter_lock.h"

namespace kel::python {

template <class Fn>
PyObject* run_guarded(Fn&& fn) noexcept {
  InterpreterLockScope scope;
  try {
    return fn();
  } catch (const PythonErrorSet&) {
    return nullptr;
  } catch (const std::exception& e) {
    return raise_fault(e.what());
  } catch (...) {
    return raise_fault(nullptr);
  }
}

}  // namespace kel::python
