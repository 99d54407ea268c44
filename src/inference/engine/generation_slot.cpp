#include "inference/engine/generation_slot.h"

#include "inference/registry/local_model_files.h"

namespace kel::inference {

async::Task<EngineStatus> ensure_local_generation_backend(EngineHandle engine, std::string name) {
  GenerationSlot& slot = *engine->generation_backend;
  {
    auto reading = co_await slot.lock.read();
    if (slot.model) co_return EngineStatus{};
  }
  auto writing = co_await slot.lock.write();
  if (slot.model) co_return EngineStatus{};
  auto dir = co_await ensure_local_model_files(engine->local_models, std::move(name));
  if (!dir) co_return Err(dir.error());
  auto loaded =
      load_local_model(dir->string(), engine->config.device.value_or(ComputeDevice::cpu()));
  if (!loaded) co_return Err(loaded.error());
  slot.model = std::move(*loaded);
  ++slot.loads;
  co_return EngineStatus{};
}

async::Task<LocalText> run_on_loaded_model(EngineHandle engine,
                                           std::function<LocalText(LocalModel&)> step) {
  GenerationSlot& slot = *engine->generation_backend;
  auto writing = co_await slot.lock.write();
  if (!slot.model) co_return Err(InferenceError::inference("backend not initialized"));
  ++slot.runs;
  co_return step(*slot.model);
}

async::Task<void> empty_generation_slot(EngineHandle engine) {
  GenerationSlot& slot = *engine->generation_backend;
  auto writing = co_await slot.lock.write();
  slot.model.reset();
  ++slot.loads;
}

}  // namespace kel::inference
