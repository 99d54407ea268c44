#include "inference/engine/stats_autosave.h"

#include "core/file_lock.h"
#include "core/trace.h"
#include "inference/registry/statistics_files.h"

namespace kel::inference {

namespace {

void report_failure(std::string_view what, const std::string& error) {
  if (!core::tracing_enabled()) return;
  const std::string message = std::string(what) + error;
  core::trace_event(core::TraceLevel::debug, "kel_inference", message, {{"message", message}});
}

// The file's lock first, then the tracker's: recording an outcome never waits for the file,
// and the wait for the file (bounded) holds no thread and keeps the tracker free for routing.
async::Task<Status> save_outcomes(const EngineHandle& engine) {
  const std::filesystem::path path = engine->config.models_dir / "outcome_profiles.json";
  auto locked = co_await core::lock_file_async(path);
  if (!locked) co_return Err(std::move(locked).error());
  auto writing = co_await engine->outcomes->lock.write();
  co_return save_outcome_profiles(engine->outcomes->tracker, path, *locked);
}

}  // namespace

async::Task<void> autosave_inference_stats(EngineHandle engine) {
  const Status outcomes_saved = co_await save_outcomes(engine);
  if (!outcomes_saved) report_failure("auto-save outcomes failed: ", outcomes_saved.error());
  formats::KeyPoolStats pools = engine->remote->key_pools().snapshot();
  const std::filesystem::path& dir = engine->config.models_dir;
  Status pools_saved = save_key_pool_stats_file(dir / "key_pool_stats.json", pools);
  if (!pools_saved) report_failure("auto-save key pool stats failed: ", pools_saved.error());
}

}  // namespace kel::inference
