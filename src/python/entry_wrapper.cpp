#include "python/entry_wrapper.h"

#include <optional>

#include "python/argument_binding.h"
#include "python/fault_guard.h"
#include "python/interpreter_lock.h"
#include "python/kel_runtime_type.h"

namespace kel::python {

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
