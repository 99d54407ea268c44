// register_policy: builds the rule with the interpreter lock held, then
// appends it to the engine's policy list under that list's write lock,
// waited for with the interpreter lock released. Existing rules of the same
// name stay; every rule applies, in registration order.
#include "engine/tool_registration.h"
#include "python/blocking_entry.h"
#include "python/kel_runtime_type.h"
#include "python/method_bodies.h"
#include "python/policy_rules.h"
#include "python/result_conversion.h"

namespace kel::python {

PyObject* register_policy_method(Call& call) {
  Arguments& args = call.args;
  auto rule =
      build_policy_rule({std::move(args.text(1)), args.optional_text(2), args.optional_text(3),
                         args.optional_text(4), args.optional_text(5)});
  if (!rule) raise_error(PyExc_ValueError, rule.error());
  run_blocking(engine::register_policy(call.runtime->engine, std::move(args.text(0)),
                                       std::move(rule).value()));
  return none_result();
}

}  // namespace kel::python
