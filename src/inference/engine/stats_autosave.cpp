#include "inference/engine/stats_autosave.h"

#include "core/trace.h"
#include "inference/registry/statistics_files.h"

namespace kel::inference {

namespace {

void report_failure(std::string_view what, const std::string& error) {
  if (!core::tracing_enabled()) return;
  const std::string message = std::string(what) + error;
  core::trace_event(core::TraceLevel::debug, "kel_inference", message, {{"message", message}});
}

}  // namespace

async::Task<void> autosave_inference_stats(EngineHandle engine) {
  const std::filesystem::path& dir = engine->config.models_dir;
  Status outcomes_saved;
  {
    auto reading = co_await engine->outcomes->lock.read();
    outcomes_saved =
        save_outcome_profiles(engine->outcomes->tracker, dir / "outcome_profiles.json");
  }
  if (!outcomes_saved) report_failure("auto-save outcomes failed: ", outcomes_saved.error());
  formats::KeyPoolStats pools = engine->remote->key_pools().snapshot();
  Status pools_saved = save_key_pool_stats_file(dir / "key_pool_stats.json", pools);
  if (!pools_saved) report_failure("auto-save key pool stats failed: ", pools_saved.error());
}

}  // namespace kel::inference
