/*
 * Looks for model weights with existence tests and directory listings. A cache lookup turns a
 * repository id into a folder name, tries the snapshot that the main ref names, then falls back to
 * scanning the snapshots; a candidate on either path must pass the same weights test. A directory
 * that cannot be opened is treated as one without a match.
 */
#include "inference/registry/local_weights.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/path_component.h"
#include "core/text_match.h"
#include "core/unicode.h"
#include "core/user_environment.h"
#include "core/utf8.h"

namespace kel::inference {
namespace {

namespace fs = std::filesystem;

// "a.tar.gz" gives "gz", "model." gives an empty extension and ".safetensors" gives none. The view
// points into `name`, which must outlive it.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;  // no dot, or a dot file
  return name.substr(dot + 1);
}

using DirectoryId = std::pair<dev_t, ino_t>;

bool walk_for_extension(const fs::path& dir, std::string_view extension,
                        std::set<DirectoryId>& visited) {
  struct stat st {};
  // `stat` follows links, so device and inode identify the real directory whatever path led to it.
  // Answering false for a repeat loses no match: the first visit either found none or is still in
  // progress.
  if (::stat(dir.c_str(), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const fs::directory_entry& entry : it) {
    std::error_code kind_ec;
    if (entry.is_directory(kind_ec)) {
      // A directory is searched but its own name is not tested, so a folder called "x.safetensors"
      // is no match by itself.
      if (walk_for_extension(entry.path(), extension, visited)) return true;
      continue;
    }
    // `is_directory` answers false both for a plain file and for an entry it cannot examine; the
    // error code tells them apart.
    if (kind_ec) continue;
    const std::string name = entry.path().filename().string();
    if (!core::is_valid_utf8(name)) continue;
    if (auto ext = extension_of(name); ext && core::equal_ignoring_ascii_case(*ext, extension))
      return true;
  }
  return false;
}

fs::file_time_type modification_time(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  // The Unix epoch ranks an unreadable time behind later ones. A default `file_time_type` would
  // not do: the epoch of `file_clock` depends on the implementation and may lie in the future.
  if (ec) return std::chrono::file_clock::from_sys(std::chrono::sys_seconds{});
  return t;
}

std::optional<fs::path> snapshot_named_by_main(const fs::path& repo_dir) {
  auto text = read_file_if_exists(repo_dir / "refs" / "main");
  if (!text || !*text || !core::is_valid_utf8(**text)) return std::nullopt;
  // A ref file may end in a newline, which must go before the text can serve as a folder name:
  // "abc123\n" becomes "abc123".
  const std::string_view revision = core::trim_white_space(**text);
  auto snapshot = core::child_path(repo_dir / "snapshots", revision);
  if (!snapshot || !has_local_weights(*snapshot)) return std::nullopt;
  return snapshot;
}

std::optional<fs::path> newest_snapshot_with_weights(const fs::path& snapshots) {
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec);
  if (ec) return std::nullopt;
  // The time comes first in the pair, so the default comparison ranks by time and looks at the
  // path just for ties.
  std::vector<std::pair<fs::file_time_type, fs::path>> candidates;
  for (const fs::directory_entry& entry : it) {
    std::error_code kind_ec;
    if (!entry.is_directory(kind_ec) || !has_local_weights(entry.path())) continue;
    candidates.emplace_back(modification_time(entry.path()), entry.path());
  }
  if (candidates.empty()) return std::nullopt;
  return std::max_element(candidates.begin(), candidates.end())->second;
}

}  // namespace

bool has_local_weights(const fs::path& dir) {
  return core::path_exists(dir / "config.json") || core::path_exists(dir / "model_index.json") ||
         dir_has_file_with_extension(dir, "safetensors");
}

bool dir_has_file_with_extension(const fs::path& dir, std::string_view extension) {
  std::set<DirectoryId> visited;
  return walk_for_extension(dir, extension, visited);
}

fs::path speech_runtime_dir() {
  if (auto dir = core::env_value("KEL_SPEECH_RUNTIME_DIR");
      dir && !core::trim_white_space(*dir).empty())
    return *dir;
  return core::home_directory() / ".kel" / "speech-runtime";
}

bool speech_runtime_has_script() {
  const fs::path bin = speech_runtime_dir() / "bin";
  return core::path_exists(bin / "mlx_audio.stt.generate") ||
         core::path_exists(bin / "mlx_audio.tts.generate");
}

fs::path hf_hub_directory() {
  if (auto hf_home = core::env_value("HF_HOME")) return fs::path(*hf_home) / "hub";
  return core::home_directory() / ".cache" / "huggingface" / "hub";
}

std::optional<fs::path> find_hf_cache_snapshot(std::string_view repo_id) {
  // "Qwen/Qwen3-4B" becomes "models--Qwen--Qwen3-4B", the folder name the Hugging Face cache uses.
  std::string folder = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      folder += "--";
    } else {
      folder += c;
    }
  }
  auto repo_dir = core::child_path(hf_hub_directory(), folder);
  if (!repo_dir) return std::nullopt;
  if (auto main = snapshot_named_by_main(*repo_dir)) return main;
  return newest_snapshot_with_weights(*repo_dir / "snapshots");
}

std::optional<fs::path> find_complete_mlx_snapshot(std::string_view repo_id) {
  auto snapshot = find_hf_cache_snapshot(repo_id);
  if (!snapshot || !core::path_exists(*snapshot / "config.json")) return std::nullopt;
  return snapshot;
}

}  // namespace kel::inference
