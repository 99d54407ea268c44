/*
 * Turns a fault into the current Python exception; anything thrown meanwhile, PythonErrorSet
 * included, ends the process.
 */
#include "python/fault_guard.h"

#include <cstdio>
#include <cstdlib>

namespace kel::python {

PyObject* raise_fault(const char* message) noexcept {
  try {
    set_panic_exception(message != nullptr ? message : "a fault occurred in native code");
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
  return nullptr;
}

}  // namespace kel::python
