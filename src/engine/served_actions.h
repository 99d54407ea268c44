// Which proposal actions the code running on a thread serves: a tool
// callback's code, run on whatever thread, inside the actions it was called
// for (innermost last; a callback that runs a proposal of another runtime
// adds that proposal's action when it calls back in turn).
//
// What the runtime's callers ask of it: a state write made from a callback
// belongs to the action the callback serves, so that a rollback of that
// proposal undoes it with the action's own writes; and a proposal of a
// runtime cannot run inside one of that runtime's own actions, whose run
// holds the runtime until it ends.
//
// Thread safety: the record is per thread; a scope sets it for its lifetime
// on the thread that made it.
#pragma once

#include <string>
#include <vector>

namespace kel::engine {

struct EngineRuntime;

struct ServedAction {
  const EngineRuntime* runtime = nullptr;
  std::string action_id;
};
using ServedActions = std::vector<ServedAction>;

// What a callback called now for `action_id` of `runtime` serves: the
// actions this thread serves, then that one.
ServedActions served_with(const EngineRuntime& runtime, const std::string& action_id);

// The id of the innermost action of `runtime` this thread serves, or null.
const std::string* served_action_of(const EngineRuntime& runtime);

// Makes `actions` what this thread serves while the scope lives.
class ServingScope {
 public:
  explicit ServingScope(const ServedActions& actions);
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  const ServedActions* previous_;
};

}  // namespace kel::engine
