// The two statistics files of the models directory: the outcome profiles
// (written after each successful generation, read back when an engine is
// built) and the key-pool statistics (written only).
//
// Saving creates the directory when needed and replaces the file atomically.
// Loading a missing outcome file gives no profiles. An outcome file that
// cannot be read or parsed is reported, and moved aside to
// "<file>.unreadable-<unix seconds>" so that the next save does not destroy
// what it held.
//
// `statistics_file_version` tells one version of a file from another without reading it:
// every writer replaces the file by rename (a new inode), and an edit in place changes its
// size or modification time. A writer that holds the file's lock and finds the version it
// wrote last knows the contents without reading them again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/result.h"
#include "formats/inference_stats.h"

namespace kel::inference {

Status save_outcome_profiles_file(const std::filesystem::path& path,
                                  const std::vector<formats::ModelProfile>& profiles);
Result<std::vector<formats::ModelProfile>> load_outcome_profiles_file(
    const std::filesystem::path& path, std::uint64_t now_unix_seconds);
struct StatisticsFileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const StatisticsFileVersion&) const = default;
};

// None when nothing (or nothing that can be examined) is at the path.
std::optional<StatisticsFileVersion> statistics_file_version(const std::filesystem::path& path);

Status save_key_pool_stats_file(const std::filesystem::path& path,
                                const formats::KeyPoolStats& pools);

}  // namespace kel::inference
