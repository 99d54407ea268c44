// The files a stored-file reader must refuse without blocking on them or reading them whole: a
// FIFO no one writes to, a directory, a sparse file far past any cap, and a link to /dev/zero.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kel::testing {

inline constexpr std::string_view kOddFileKinds[] = {"fifo", "directory", "sparse", "zero"};

// Puts the odd file of `kind` at `path` (whose directory exists); false when it could not.
inline bool make_odd_file(const std::filesystem::path& path, std::string_view kind) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (kind == "fifo") return ::mkfifo(path.c_str(), 0600) == 0;
  if (kind == "directory") return std::filesystem::create_directory(path, ec);
  if (kind == "zero") return ::symlink("/dev/zero", path.c_str()) == 0;
  // 4 GiB of nothing: no disk is used, and reading it whole would cost 4 GiB.
  if (!std::filesystem::exists(path.parent_path())) return false;
  if (::close(::creat(path.c_str(), 0600)) != 0) return false;
  return ::truncate(path.c_str(), std::int64_t{4} << 30) == 0;
}

}  // namespace kel::testing
