/*
 * Finds a registry entry, picks a route by its source kind and returns the directory holding its
 * files. A GGUF model goes to the shared two-file step. An MLX model is looked for in its model
 * directory, then in the hub cache, and is downloaded when neither has "config.json". That file
 * marks a finished download, and the order of the fetches depends on it. The extra Flux tokenizer
 * is checked on all three MLX routes, since a directory can have the mark and still lack it.
 */
#include "inference/registry/model_pull.h"

#include <set>

#include "core/async/runtime.h"
#include "core/atomic_file.h"
#include "core/json/reader.h"
#include "core/path_component.h"
#include "core/quoted_input.h"
#include "core/trace.h"
#include "core/utf8.h"
#include "inference/hub/fetch_hub_file.h"
#include "inference/hub/hub_names.h"
#include "inference/registry/local_weights.h"

namespace kel::inference {

namespace {

namespace fs = std::filesystem;
using Fetched = Result<void, InferenceError>;
constexpr std::string_view kTarget = "kel_inference::registry";
constexpr std::string_view kFluxRepo = "mlx-community/Flux-1.lite-8B-MLX-Q4";
constexpr std::string_view kFluxName = "Flux-1.lite-8B-MLX-Q4";
constexpr std::string_view kFluxBaseRepo = "Freepik/flux.1-lite-8B";

void info(std::string_view message, core::TraceFieldArgs fields) {
  core::trace_event(core::TraceLevel::info, kTarget, message, fields);
}

// Fetches `file` of `repo` into `dir` unless it is there.
async::Task<Fetched> fetch_missing(const std::string& repo, const std::string& file,
                                   const fs::path& dir) {
  // Must come before the join: an absolute `file` would replace `dir` in `dir / file`, and ".."
  // parts could lead out of it.
  if (!hub::is_normal_relative_path(file))
    co_return Err(InferenceError::download(file + ": invalid file path " + file));
  if (core::path_exists(dir / file)) co_return Fetched{};
  co_return co_await fetch_hub_file(repo, file, dir / file, dir);
}

// The distinct shard names of an index's "weight_map"; none without one.
Result<std::set<std::string>, InferenceError> read_shard_names(const fs::path& index_path) {
  auto text = read_file_if_exists(index_path);
  // The read reports a missing file as an empty optional, not as an error, so the two cases are
  // told apart here: EIO for a failed read, ENOENT for no file.
  if (!text) return Err(InferenceError::io(EIO));
  if (!*text) return Err(InferenceError::io(ENOENT));
  if (!core::is_valid_utf8(**text))
    return Err(InferenceError::of(InferenceError::Kind::Io, "stream did not contain valid UTF-8"));
  auto value = json::parse_value(**text);
  if (!value) return Err(InferenceError::inference("parse index: " + value.error().display()));
  // The map has one item per tensor, and many tensors share a shard. The set removes the repeats:
  // three tensors spread over two shards give two names, so two downloads.
  std::set<std::string> names;
  if (!value->is_object()) return names;
  auto map = value->find("weight_map");
  if (map == value->end() || !map->is_object()) return names;
  for (const auto& [tensor, shard] : map->items())
    if (shard.is_string()) names.insert(shard.get<std::string>());
  return names;
}

// Sharded weights: the index, then each shard once. Names that are not
// normal relative paths are skipped.
async::Task<Fetched> fetch_shards(const std::string& repo, const fs::path& dir) {
  const fs::path index = dir / "model.safetensors.index.json";
  // Requested without an existence test, unlike the shards, because the list of shards is read
  // from this file on disk.
  auto fetched = co_await fetch_hub_file(repo, "model.safetensors.index.json", index, dir);
  if (!fetched) co_return fetched;
  auto names = read_shard_names(index);
  if (!names) co_return Err(std::move(names).error());
  for (const auto& name : *names) {
    // The name is checked before it is joined to `dir`. Skipping shards already present lets a
    // repeated pull resume: with one of three there, two are fetched.
    if (!hub::is_normal_relative_path(name) || core::path_exists(dir / name)) continue;
    info("downloading weight shard", {{"file", name}});
    // The model directory only: a name with folder parts fails at the copy.
    if (auto got = co_await fetch_hub_file(repo, name, dir / name, dir); !got) co_return got;
  }
  co_return Fetched{};
}

async::Task<Fetched> fetch_mlx_weights(const formats::MlxSource& source, const fs::path& dir) {
  // A source that names its weight file gets that file alone; if its fetch fails, neither the
  // whole file nor the shards are tried.
  if (source.hf_weight_file)
    co_return co_await fetch_missing(source.hf_repo, *source.hf_weight_file, dir);
  if (core::path_exists(dir / "model.safetensors")) co_return Fetched{};
  // A failure here is set aside: the index is tried instead.
  auto whole =
      co_await fetch_hub_file(source.hf_repo, "model.safetensors", dir / "model.safetensors", dir);
  // Whatever made the whole-file fetch fail, the shards are tried next, so the error a caller sees
  // is the one from the shard route.
  if (whole) co_return Fetched{};
  co_return co_await fetch_shards(source.hf_repo, dir);
}

// Everything an MLX download fetches, "config.json" last.
async::Task<Fetched> fetch_mlx_files(const formats::ModelSchema& entry,
                                     const formats::MlxSource& source, const fs::path& dir) {
  if (auto got = co_await fetch_missing(source.hf_repo, "tokenizer.json", dir); !got) co_return got;
  // A failure of this fetch is dropped whatever its cause, so a network error here does not stop
  // the pull either.
  auto optional_config = co_await fetch_missing(source.hf_repo, "tokenizer_config.json", dir);
  (void)optional_config;  // the repository may lack it
  if (auto got = co_await fetch_mlx_weights(source, dir); !got) co_return got;
  if (auto got = co_await ensure_flux_tokenizer_2(entry.name, source.hf_repo, dir); !got)
    co_return got;
  // Written before the weights, this file would make the next pull return a directory without
  // them. No existence test is needed: `pull_mlx` takes this route after finding the file absent.
  co_return co_await fetch_hub_file(source.hf_repo, "config.json", dir / "config.json", dir);
}

async::Task<PathResult> pull_mlx(const formats::ModelSchema& entry,
                                 const formats::MlxSource& source, const fs::path& models_dir) {
  auto dir = core::child_path(models_dir, entry.name);
  if (!dir)
    co_return Err(InferenceError::inference("model name " + core::quoted_input(entry.name) +
                                            " is not a single path component"));
  if (core::path_exists(*dir / "config.json")) {
    // A directory finished earlier may still lack the second tokenizer, so it is completed before
    // the path is handed out.
    if (auto flux = co_await ensure_flux_tokenizer_2(entry.name, source.hf_repo, *dir); !flux)
      co_return Err(std::move(flux).error());
    info("using managed local MLX model", {{"model", entry.name}, {"path", dir->string()}});
    co_return *dir;
  }
  // The snapshot is used where it lies: the returned path is inside the hub cache, nothing is
  // copied to `models_dir`, and a missing Flux tokenizer is added to the snapshot itself.
  if (auto snapshot = find_complete_mlx_snapshot(source.hf_repo)) {
    if (auto flux = co_await ensure_flux_tokenizer_2(entry.name, source.hf_repo, *snapshot); !flux)
      co_return Err(std::move(flux).error());
    info("using cached MLX snapshot", {{"model", entry.name}, {"path", snapshot->string()}});
    co_return *snapshot;
  }
  info("downloading MLX model", {{"model", entry.name}, {"repo", source.hf_repo}});
  auto fetched = co_await fetch_mlx_files(entry, source, *dir);
  if (!fetched) co_return Err(std::move(fetched).error());
  co_return *dir;
}

}  // namespace

async::Task<Fetched> ensure_flux_tokenizer_2(std::string model_name, std::string repo_id,
                                             fs::path dir) {
  // One match is enough: an entry with another name but the Flux repository goes on, and so does
  // one with the Flux name from another repository.
  if (repo_id != kFluxRepo && model_name != kFluxName) co_return Fetched{};
  const fs::path target = dir / "tokenizer_2" / "tokenizer.json";
  if (core::path_exists(target)) co_return Fetched{};
  info("downloading missing Flux tokenizer_2/tokenizer.json from base model",
       {{"path", target.string()}});
  // The last argument is the directory the fetch may create, so it has to be the "tokenizer_2"
  // folder; `dir` alone would leave the target's folder missing.
  co_return co_await fetch_hub_file(std::string(kFluxBaseRepo), "tokenizer_2/tokenizer.json",
                                    target, target.parent_path());
}

// `entry` points into the registry and is used across suspensions, so the registry must stay alive
// and unchanged until the task ends.
async::Task<PathResult> pull_registered_model(const UnifiedRegistry& registry, std::string key) {
  const formats::ModelSchema* entry = get_model_by_id(registry, key);
  if (entry == nullptr) entry = find_model_by_name(registry, key);
  if (entry == nullptr) co_return Err(InferenceError::model_not_found(key));
  if (const auto* local = std::get_if<formats::LocalSource>(&entry->source)) {
    GgufModelFiles files{entry->name, local->hf_repo, local->hf_filename, local->tokenizer_repo};
    co_return co_await ensure_gguf_model_files(registry.models_dir, std::move(files), kTarget);
  }
  if (const auto* mlx = std::get_if<formats::MlxSource>(&entry->source))
    co_return co_await pull_mlx(*entry, *mlx, registry.models_dir);
  co_return Err(InferenceError::inference("model " + core::quoted_input(key) + " is not local"));
}

async::Task<PathResult> pull_model(const UnifiedRegistry& registry, std::string name) {
  const formats::ModelSchema* entry = find_model_by_name(registry, name);
  if (entry == nullptr) entry = get_model_by_id(registry, name);
  if (entry == nullptr) co_return Err(InferenceError::model_not_found(name));
  // Passing the id makes the second lookup land on this same entry, even if the typed text is also
  // another model's id. A "not local" error therefore quotes the id, while a failed lookup above
  // reports the text as typed.
  co_return co_await pull_registered_model(registry, entry->id);
}

}  // namespace kel::inference
