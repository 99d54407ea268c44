/*
 * Tracks the actions a thread serves through one thread-local pointer, which ServingScope swaps
 * and restores.
 */
#include "engine/served_actions.h"

namespace kel::engine {

namespace {
thread_local const ServedActions* t_served = nullptr;
}  // namespace

ServedActions served_with(const EngineRuntime& runtime, const std::string& action_id) {
  ServedActions actions;
  if (t_served != nullptr) actions = *t_served;
  actions.push_back(ServedAction{&runtime, action_id});
  return actions;
}

const std::string* served_action_of(const EngineRuntime& runtime) {
  if (t_served == nullptr) return nullptr;
  for (auto it = t_served->rbegin(); it != t_served->rend(); ++it)
    if (it->runtime == &runtime) return &it->action_id;
  return nullptr;
}

// Only the address is kept, so the list must outlive the scope, and nested scopes must end in
// reverse order.
ServingScope::ServingScope(const ServedActions& actions) : previous_(t_served) {
  t_served = &actions;
}

ServingScope::~ServingScope() {
  t_served = previous_;
}

}  // namespace kel::engine
