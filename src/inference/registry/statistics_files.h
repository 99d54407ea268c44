// The two statistics files of the models directory: the outcome profiles
// (written after each successful generation, read back when an engine is
// built) and the key-pool statistics (written only).
//
// Saving creates the directory when needed and replaces the file atomically.
// Loading a missing outcome file gives no profiles. An outcome file that
// cannot be read or parsed is reported, and moved aside to
// "<file>.unreadable-<unix seconds>" so that the next save does not destroy
// what it held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.h"
#include "formats/inference_stats.h"

namespace kel::inference {

Status save_outcome_profiles_file(const std::filesystem::path& path,
                                  const std::vector<formats::ModelProfile>& profiles);
Result<std::vector<formats::ModelProfile>> load_outcome_profiles_file(
    const std::filesystem::path& path, std::uint64_t now_unix_seconds);
Status save_key_pool_stats_file(const std::filesystem::path& path,
                                const formats::KeyPoolStats& pools);

}  // namespace kel::inference
