// State, tool, replanning and event methods of KelRuntime.
//
// The state methods work on the engine's StateStore with the interpreter
// lock held (the store has its own lock per operation); writes from Python
// are logged with the source "python", those from a tool callback of the
// runtime's own running proposal with the id of the action it serves. Tool registration, the
// replanning settings and the event count wait for the engine's asynchronous locks, so they release
// the interpreter lock through the blocking entry.
#include <cstdint>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "engine/served_actions.h"
#include "engine/tool_registration.h"
#include "python/blocking_entry.h"
#include "python/kel_runtime_type.h"
#include "python/method_bodies.h"
#include "python/result_conversion.h"

namespace kel::python {

namespace {

constexpr const char* kPythonSource = "python";

}  // namespace

PyObject* register_agent_basics_method(KelRuntimeState& runtime) {
  run_blocking(engine::register_agent_basics_tools(runtime.engine));
  return none_result();
}

PyObject* state_set_method(KelRuntimeState& runtime, std::string key, std::string value_json) {
  auto value = json::parse_value(value_json);
  if (!value) raise_error(PyExc_ValueError, value.error().display());
  // A write from a tool callback of this runtime's own proposal belongs to the action it serves,
  // so that the proposal's rollback undoes it with the action's other writes.
  const std::string* action = engine::served_action_of(*runtime.engine);
  runtime.engine->state->set(std::move(key), std::move(value).value(),
                             action != nullptr ? *action : std::string(kPythonSource));
  return none_result();
}

PyObject* state_get_method(KelRuntimeState& runtime, std::string key) {
  auto value = runtime.engine->state->get(key);
  return text_result(value ? json::to_compact(*value) : "null");
}

PyObject* state_exists_method(KelRuntimeState& runtime, std::string key) {
  return flag_result(runtime.engine->state->exists(key));
}

PyObject* state_snapshot_method(KelRuntimeState& runtime) {
  json::Writer writer;
  writer.begin_object();
  for (const auto& [key, value] : runtime.engine->state->snapshot()) writer.key(key).value(value);
  writer.end_object();
  return text_result(writer.text());
}

PyObject* state_keys_method(KelRuntimeState& runtime) {
  return text_list_result(runtime.engine->state->keys());
}

PyObject* register_tool_method(KelRuntimeState& runtime, std::string name) {
  run_blocking(engine::engine_register_tool_by_name(runtime.engine, name));
  return none_result();
}

PyObject* set_replan_config_method(KelRuntimeState& runtime, std::uint32_t max_replans,
                                   std::optional<std::uint32_t> delay_ms) {
  engine::ReplanConfig config;
  config.max_replans = max_replans;
  config.delay_ms = delay_ms.value_or(0);
  config.verify_replans = true;
  run_blocking(engine::engine_set_replan_config(runtime.engine, config));
  return none_result();
}

PyObject* event_count_method(KelRuntimeState& runtime) {
  return unsigned_result(run_blocking(engine::event_count(runtime.engine)));
}

}  // namespace kel::python
