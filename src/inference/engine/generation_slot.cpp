/*
 * Hands out exclusive turns on the one loaded local model, and fills, uses and empties the slot
 * through them. A turn keeps its own copies of the slot's model and generation numbers, so after a
 * pause two comparisons tell what changed meanwhile. The lock is given up when the turn leaves
 * scope, on error returns too.
 */
#include "inference/engine/generation_slot.h"

#include <utility>

#include "inference/local_steps/generate.h"
#include "inference/registry/local_model_files.h"

namespace kel::inference {

async::Task<bool> GenerationSlot::loaded() {
  auto reading = co_await lock_.read();
  co_return model_ != nullptr;
}

async::Task<GenerationSlot::Turn> GenerationSlot::take_turn() {
  auto writing = co_await lock_.write();
  cache_holder_ = ++generations_;
  co_return Turn(*this, std::move(writing), cache_holder_);
}

GenerationSlot::Turn::Turn(GenerationSlot& slot, async::RwLock::Guard writing,
                           std::uint64_t generation)
    : slot_(&slot), writing_(std::move(writing)), generation_(generation), model_(slot.models_) {}

LocalModel* GenerationSlot::Turn::model() const {
  return writing_ ? slot_->model_.get() : nullptr;
}

void GenerationSlot::Turn::load(std::unique_ptr<LocalModel> model) {
  slot_->model_ = std::move(model);
  // Renumbers this turn along with the slot, so its own load does not later read as model_gone in
  // `resume`.
  model_ = ++slot_->models_;
}

void GenerationSlot::Turn::drop() {
  slot_->model_.reset();
  model_ = ++slot_->models_;
}

void GenerationSlot::Turn::pause() {
  writing_.release();
}

async::Task<GenerationSlot::Resumed> GenerationSlot::Turn::resume() {
  writing_ = co_await slot_->lock_.write();
  // Checked before the cache, since a cache cannot outlive its model.
  if (slot_->models_ != model_) co_return Resumed::model_gone;
  // If turn 1 pauses and turn 2 runs, the holder is 2, so turn 1 gets cache_lost and becomes the
  // holder again; turn 2, if paused, then loses its cache in the same way.
  if (slot_->cache_holder_ == generation_) co_return Resumed::cache_kept;
  slot_->cache_holder_ = generation_;
  co_return Resumed::cache_lost;
}

async::Task<EngineStatus> ensure_local_generation_backend(EngineHandle engine, std::string name) {
  GenerationSlot& slot = *engine->generation_backend;
  const bool loaded_already = co_await slot.loaded();
  if (loaded_already) co_return EngineStatus{};
  // Even when a model turns out to be loaded, this turn has claimed the cache, so a paused
  // generation must feed its own again.
  GenerationSlot::Turn turn = co_await slot.take_turn();
  if (turn.model() != nullptr) co_return EngineStatus{};
  auto dir = co_await ensure_local_model_files(engine->local_models, std::move(name));
  if (!dir) co_return Err(dir.error());
  auto loaded =
      load_local_model(dir->string(), engine->config.device.value_or(ComputeDevice::cpu()));
  if (!loaded) co_return Err(loaded.error());
  turn.load(std::move(*loaded));
  co_return EngineStatus{};
}

async::Task<LocalText> generate_on_loaded_model(EngineHandle engine,
                                                const formats::GenerateRequest& request) {
  GenerationSlot::Turn turn = co_await engine->generation_backend->take_turn();
  LocalModel* model = turn.model();
  if (model == nullptr) co_return Err(InferenceError::inference("backend not initialized"));
  // Named, not temporary: g++ 12 mishandles temporaries around co_await.
  auto generation = run_local_generation(*model, request);
  auto text = co_await std::move(generation);
  co_return text;
}

async::Task<void> empty_generation_slot(EngineHandle engine) {
  GenerationSlot::Turn turn = co_await engine->generation_backend->take_turn();
  turn.drop();
}

}  // namespace kel::inference
