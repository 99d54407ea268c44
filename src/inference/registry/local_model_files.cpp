/*
 * Resolves a model to its directory under the models directory and completes it with whichever of
 * two files is absent. A lookup by name turns a table row into a `GgufModelFiles` and hands it to
 * the general step, which checks the name, tests for both files and then awaits the downloads. The
 * first error ends the work and goes back to the caller as a value.
 */
#include "inference/registry/local_model_files.h"

#include "core/path_component.h"
#include "core/quoted_input.h"
#include "core/trace.h"
#include "inference/hub/fetch_hub_file.h"

namespace kel::inference {

namespace fs = std::filesystem;

namespace {

// Each missing file of the two, the weights first.
async::Task<Result<void, InferenceError>> fetch_missing_gguf_files(const fs::path& dir,
                                                                   const GgufModelFiles& model,
                                                                   std::string_view event_target) {
  // The name on disk is fixed whatever the hub calls the file: "Qwen3-4B-Q4_K_M.gguf" is stored as
  // "model.gguf", so a later existence test needs no hub name.
  const fs::path weights = dir / "model.gguf";
  const fs::path tokenizer = dir / "tokenizer.json";
  if (!core::path_exists(weights)) {
    core::trace_event(core::TraceLevel::info, event_target, "downloading model weights",
                      {{"model", model.name}, {"repo", model.hf_repo}});
    auto fetched = co_await fetch_hub_file(model.hf_repo, model.hf_filename, weights, dir);
    if (!fetched) co_return fetched;
  }
  if (!core::path_exists(tokenizer)) {
    core::trace_event(core::TraceLevel::info, event_target, "downloading tokenizer",
                      {{"model", model.name}, {"repo", model.tokenizer_repo}});
    co_return co_await fetch_hub_file(model.tokenizer_repo, "tokenizer.json", tokenizer, dir);
  }
  co_return Result<void, InferenceError>{};
}

}  // namespace

// `event_target` is held as a view while the task is suspended, so its text must outlive the task;
// the directory and the model are taken by value.
async::Task<PathResult> ensure_gguf_model_files(fs::path models_dir, GgufModelFiles model,
                                                std::string_view event_target) {
  auto dir = core::child_path(models_dir, model.name);
  if (!dir)
    co_return Err(InferenceError::inference("model name " + core::quoted_input(model.name) +
                                            " is not a single path component"));
  if (core::path_exists(*dir / "model.gguf") && core::path_exists(*dir / "tokenizer.json"))
    co_return *dir;
  auto fetched = co_await fetch_missing_gguf_files(*dir, model, event_target);
  if (!fetched) co_return Err(std::move(fetched).error());
  co_return *dir;
}

async::Task<PathResult> ensure_local_model_files(const LocalModelManager& manager,
                                                 std::string name) {
  const LocalModelSpec* spec = find_local_model_spec(manager, name);
  if (spec == nullptr) co_return Err(InferenceError::model_not_found(name));
  // The spec holds views. Copying them into strings gives the awaited task text of its own.
  GgufModelFiles files{std::string(spec->name), std::string(spec->hf_repo),
                       std::string(spec->hf_filename), std::string(spec->tokenizer_repo)};
  co_return co_await ensure_gguf_model_files(manager.models_dir, std::move(files),
                                             "kel_inference::models");
}

}  // namespace kel::inference
