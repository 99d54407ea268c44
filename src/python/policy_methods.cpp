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

PyObject* register_policy_method(KelRuntimeState& runtime, std::string name, std::string rule,
                                 std::optional<std::string> target, std::optional<std::string> key,
                                 std::optional<std::string> pattern,
                                 std::optional<std::string> value_json) {
  auto policy = build_policy_rule({std::move(rule), std::move(target), std::move(key),
                                   std::move(pattern), std::move(value_json)});
  if (!policy) raise_error(PyExc_ValueError, policy.error());
  run_blocking(engine::register_policy(runtime.engine, std::move(name), std::move(policy).value()));
  return none_result();
}

}  // namespace kel::python
