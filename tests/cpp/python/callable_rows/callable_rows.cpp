// Rows of the callable table that agree with their bodies, unless a case
// (CMakeLists.txt here) gives one that does not: a parameter of another kind,
// a parameter too few, a required callable where the body takes an optional one.
#include "python/callable_rows.h"

namespace probe {

using namespace kel::python;
using namespace kel::python::rows;

PyObject* set_method(KelRuntimeState& runtime, std::string key, std::string value_json);
PyObject* window_method(KelRuntimeState& runtime, std::string query,
                        std::optional<std::uint32_t> window);
PyObject* run_function(std::string task, std::optional<PyRef> agent_fn, std::uint64_t limit);

#if defined(KEL_CASE_METHOD_KIND)
constexpr CallableSpec kWindow =
    method<window_method>("window", held, "", text("query"), optional_u64("window"));
#elif defined(KEL_CASE_METHOD_COUNT)
constexpr CallableSpec kSet = method<set_method>("set", held, "", text("key"));
#elif defined(KEL_CASE_FUNCTION_KIND)
constexpr CallableSpec kRun = function<run_function>(
    "run", released, "", text("task"), callable("agent_fn"), u64_defaulting_to("limit", 50));
#else
constexpr CallableSpec kSet = method<set_method>("set", held, "", text("key"), text("value_json"));
constexpr CallableSpec kWindow =
    method<window_method>("window", held, "", text("query"), optional_u32("window"));
constexpr CallableSpec kRun =
    function<run_function>("run", released, "", text("task"), optional_callable("agent_fn"),
                           u64_defaulting_to("limit", 50));
#endif

}  // namespace probe
