// Model methods of KelRuntime: the local model list, downloads, removal, the
// unified registry, registration, the routing decision for a prompt and the
// outcome statistics.
//
// All work on the runtime's engine, built on first use. `list_models`,
// `remove_model` and `list_models_unified` keep the interpreter lock
// throughout; `pull_model`, `route_model` and `model_stats` release it while
// they wait for the engine.
//
// `register_model` rewrites the user's models.json (beside the models
// directory) through the registry's writer, under the file's lock shared with
// other threads and processes: the entries with the new id are dropped, the
// schema is appended, the file is replaced atomically and its directory
// created when missing; a file that cannot be read fails the call and stays
// as it was. It releases the interpreter lock for the file work, so the wait
// for the file's lock (a few seconds at most) never holds other Python
// threads, and a signal handler that raises (Ctrl-C) ends the wait. Names are stored as given;
// whatever makes a path of a name checks it there. The running engine does not see the new model: a
// KelRuntime created later does.
#include <filesystem>
#include <string>
#include <utility>

#include "core/json/reader.h"
#include "formats/inference_stats.h"
#include "formats/model_schema.h"
#include "inference/engine/inference_engine.h"
#include "inference/registry/model_pull.h"
#include "inference/registry/models_json.h"
#include "python/blocking_entry.h"
#include "python/inference_calls.h"
#include "python/method_bodies.h"
#include "python/result_conversion.h"
#include "python/signal_watch.h"

namespace kel::python {

namespace {

// The engine is held for the download: the registry it reads lives in it.
async::Task<inference::PathResult> pull_model_body(inference::EngineHandle engine,
                                                   std::string name) {
  co_return co_await inference::pull_model(engine->registry, std::move(name));
}

}  // namespace

PyObject* list_models_method(KelRuntimeState& runtime) {
  inference::EngineHandle engine = engine_of(runtime);
  return text_result(json::write_compact(inference::list_local_models(*engine)));
}

PyObject* pull_model_method(KelRuntimeState& runtime, std::string name) {
  inference::EngineHandle engine = engine_of(runtime);
  return path_result(
      value_or_runtime_error(run_blocking(pull_model_body(std::move(engine), std::move(name)))));
}

PyObject* remove_model_method(KelRuntimeState& runtime, std::string name) {
  inference::EngineHandle engine = engine_of(runtime);
  value_or_runtime_error(inference::remove_model(*engine, name));
  return none_result();
}

PyObject* list_models_unified_method(KelRuntimeState& runtime) {
  inference::EngineHandle engine = engine_of(runtime);
  return text_result(json::write_compact(inference::list_models_unified(*engine)));
}

PyObject* register_model_method(KelRuntimeState& runtime, std::string schema_json) {
  auto schema = formats::parse_model_schema_json(schema_json);
  if (!schema) raise_error(PyExc_ValueError, "invalid model schema: " + schema.error().display());
  inference::EngineHandle engine = engine_of(runtime);
  KeptException raised;
  Status written = [&] {
    ReleasedInterpreterLock released;
    return inference::add_model_to_models_json(
        engine->registry.registry_path, *schema,
        {.keep_waiting = keep_waiting_unless_signalled(raised)});
  }();
  if (raised.is_set()) raised.raise();
  if (!written) raise_error(PyExc_RuntimeError, written.error());
  return none_result();
}

PyObject* route_model_method(KelRuntimeState& runtime, std::string prompt) {
  inference::EngineHandle engine = engine_of(runtime);
  return text_result(inference::write_routing_decision_json(
      run_blocking(inference::route_model(std::move(engine), std::move(prompt)))));
}

PyObject* model_stats_method(KelRuntimeState& runtime) {
  inference::EngineHandle engine = engine_of(runtime);
  return text_result(formats::write_model_profile_list_json(
      run_blocking(inference::model_stats(std::move(engine)))));
}

}  // namespace kel::python
