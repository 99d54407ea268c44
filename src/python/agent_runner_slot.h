// GLOBAL_AGENT_RUNNER: the process-wide slot of the Python agent callable
// given to register_agent_runner; the agent-taking functions fall back to it
// when called without agent_fn. Empty at import, replaced by each
// registration, never emptied.
//
// Thread safety: a mutex guards the slot and is held only to swap the
// reference; no Python code runs under it. The slot is never destroyed, so
// no reference is released after the interpreter has finalised.
#pragma once

#include <mutex>

#include "python/python_ref.h"

namespace kel::python {

struct AgentRunnerSlot {
  std::mutex mutex;
  PyRef runner;
};

AgentRunnerSlot& global_agent_runner();

}  // namespace kel::python
