// The files of a local GGUF model in its model directory: "model.gguf" (the
// weights) and "tokenizer.json", fetched from the Hugging Face Hub when
// missing.
//
// `ensure_gguf_model_files` is the shared step of loading a built-in model
// and of pulling a registered one: when both files exist it returns the
// directory at once (no directory made, no client built, nothing reported);
// otherwise it fetches each missing file, the weights first, announcing each
// fetch with an info event ("downloading model weights", "downloading
// tokenizer", fields model and repo) under `event_target`. A failed weights
// fetch stops before the tokenizer. The directory is made once the first file
// is in the hub cache, so a failed download leaves no directory behind; and a
// failed call removes nothing, so it never takes a directory or a file from
// another call filling the same directory at the same time. Every file lands
// complete or not at all, so a failed call is finished by the next.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "core/result.h"
#include "inference/inference_error.h"
#include "inference/registry/local_model_manager.h"

namespace kel::inference {

using PathResult = Result<std::filesystem::path, InferenceError>;

struct GgufModelFiles {
  std::string name;  // the model directory's name: one path component
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
};

async::Task<PathResult> ensure_gguf_model_files(std::filesystem::path models_dir,
                                                GgufModelFiles model,
                                                std::string_view event_target);

// The model directory of a built-in local model (found by name ignoring ASCII
// case) with both files present; `ModelNotFound` with the name as given when
// no built-in model has that name.
async::Task<PathResult> ensure_local_model_files(const LocalModelManager& manager,
                                                 std::string name);

}  // namespace kel::inference
