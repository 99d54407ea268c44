/*
 * Runs one table row's call: the spec drives binding, self check and entry.
 */
#include "python/entry_wrapper.h"

#include <optional>

#include "python/argument_binding.h"
#include "python/fault_guard.h"
#include "python/kel_runtime_type.h"

namespace kel::python {

PyObject* run_callable(const CallableSpec& spec, PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    BoundArguments bound = bind_arguments(spec, args, kwargs);
    // Stays empty for module functions, whose entry then gets a null state.
    std::optional<KelRuntimeBorrow> borrow;
    if (spec.is_method) borrow.emplace(self);
    return spec.entry(BoundCall{spec, borrow ? borrow->state() : nullptr, bound});
  });
}

}  // namespace kel::python
