#include "inference/registry/statistics_files.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "core/atomic_file.h"

namespace kel::inference {
namespace {

namespace fs = std::filesystem;

Status write_atomically_creating_directories(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err("cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  return write_file_atomically(path, text);
}

// Keeps an unreadable file's contents out of the way of the next save. What is not a regular
// file (a FIFO, a device, a directory, or a link to one) has no contents to keep and stays where
// it is: the next save is refused there as well.
std::string set_aside(const fs::path& path, std::uint64_t now_unix_seconds) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return "; it was left as it is";
  fs::path aside = path;
  aside += ".unreadable-" + std::to_string(now_unix_seconds);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return "; it could not be moved aside: " + ec.message();
  return "; its contents were kept as " + aside.string();
}

}  // namespace

Status save_outcome_profiles_file(const fs::path& path,
                                  const std::vector<formats::ModelProfile>& profiles) {
  return write_atomically_creating_directories(path,
                                               formats::write_outcome_profiles_json(profiles));
}

Result<std::vector<formats::ModelProfile>> load_outcome_profiles_file(
    const fs::path& path, std::uint64_t now_unix_seconds) {
  auto text = read_file_if_exists(path);
  if (!text) return Err(text.error() + set_aside(path, now_unix_seconds));
  if (!*text) return std::vector<formats::ModelProfile>{};
  auto profiles = formats::parse_outcome_profiles_json(**text);
  if (!profiles) {
    return Err("cannot read " + path.string() + ": " + profiles.error().display() +
               set_aside(path, now_unix_seconds));
  }
  return std::move(*profiles);
}

std::optional<StatisticsFileVersion> statistics_file_version(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StatisticsFileVersion{st.st_dev, st.st_ino, st.st_size,
                               std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

Status save_key_pool_stats_file(const fs::path& path, const formats::KeyPoolStats& pools) {
  return write_atomically_creating_directories(path, formats::write_key_pool_stats_json(pools));
}

}  // namespace kel::inference
