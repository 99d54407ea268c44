#include "python/agent_runner_slot.h"

#include <utility>

#include "python/method_bodies.h"
#include "python/result_conversion.h"

namespace kel::python {

AgentRunnerSlot& global_agent_runner() {
  static auto* slot = new AgentRunnerSlot();
  return *slot;
}

PyObject* register_agent_runner_function(PyRef agent_fn) {
  PyRef previous = std::move(agent_fn);
  {
    AgentRunnerSlot& slot = global_agent_runner();
    std::lock_guard lock(slot.mutex);
    std::swap(slot.runner, previous);
  }
  return none_result();  // the previous runner is released here, outside the slot's lock
}

}  // namespace kel::python
