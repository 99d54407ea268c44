// Probes of the file system that tell whether a model's weights are on this
// machine: a directory in Hugging Face layout, the managed speech runtime,
// and a usable snapshot in the local Hugging Face cache.
//
// The probes only read; they never fail: anything that cannot be read
// counts as absent. Directory walks follow links to directories but visit
// each directory once, so a cycle of links ends the walk of that branch.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kel::inference {

// "config.json" or "model_index.json" in the directory, else a file with
// the extension "safetensors" (any letter case) at any depth below it.
bool has_local_weights(const std::filesystem::path& dir);

// Some file at any depth below `dir` whose extension (the text after the
// last dot of a name that is not a dot file) equals `extension` under ASCII
// case folding.
bool dir_has_file_with_extension(const std::filesystem::path& dir, std::string_view extension);

// The managed speech runtime: `KEL_SPEECH_RUNTIME_DIR` when not blank, else
// ~/.kel/speech-runtime.
std::filesystem::path speech_runtime_dir();
// One of the runtime's speech commands exists in its "bin" folder.
bool speech_runtime_has_script();

// `$HF_HOME/hub`, else ~/.cache/huggingface/hub.
std::filesystem::path hf_hub_directory();

// A snapshot of `repo_id` ("owner/name") in the cache that holds weights:
// the one `refs/main` names, else the most recently modified (then the
// greatest name). A `refs/main` that is not a single path component is
// not followed.
std::optional<std::filesystem::path> find_hf_cache_snapshot(std::string_view repo_id);

// The snapshot `find_hf_cache_snapshot` picks for an MLX repository, when it
// holds "config.json" (fetched last, so a partial download lacks it): the one
// rule by which a cached MLX model is both available and used by a pull.
std::optional<std::filesystem::path> find_complete_mlx_snapshot(std::string_view repo_id);

}  // namespace kel::inference
