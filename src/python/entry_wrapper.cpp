#include "python/entry_wrapper.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "python/argument_binding.h"
#include "python/interpreter_lock.h"
#include "python/kel_runtime_type.h"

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

PyObject* run_callable(const CallableSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    BoundArguments bound = bind_arguments(spec, args, kwargs);
    std::optional<KelRuntimeBorrow> borrow;
    if (spec.is_method) borrow.emplace(self);
    Call call;
    if (borrow) call.runtime = borrow->state();
    convert_arguments(spec, bound, call.args);
    LockDeclarationScope declared(spec.lock == InterpreterLock::released);
    return spec.body(call);
  });
}

}  // namespace kel::python
