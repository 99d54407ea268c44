#include "core/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace kel {
namespace {

namespace fs = std::filesystem;

Err<std::string> failure(std::string_view what, const fs::path& path, int error) {
  return Err(std::string(what) + " " + path.string() + ": " +
             std::system_category().message(error));
}

// The file a write replaces: the target of a symbolic link, else the path.
fs::path replaced_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return path;
  return target.is_absolute() ? target : path.parent_path() / target;
}

// The process's file-creation mask, read without changing it (setting and
// restoring it would race with other threads creating files).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// Permission bits for the new file: those of the file it replaces, else
// the usual bits of a new file under the process's umask.
mode_t new_file_mode(const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
  return 0666 & ~current_umask();
}

Status write_all(int fd, std::string_view contents, const fs::path& temp) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("cannot write", temp, errno);
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return failure("cannot flush", temp, errno);
  return {};
}

}  // namespace

Status write_file_atomically(const fs::path& path, std::string_view contents) {
  const fs::path target = replaced_file(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return failure("cannot create a temporary file in", dir, errno);
  Status written = write_all(fd, contents, temp);
  if (written && ::fchmod(fd, new_file_mode(target)) != 0)
    written = failure("cannot set the mode of", temp, errno);
  if (::close(fd) != 0 && written) written = failure("cannot close", temp, errno);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0)
    written = failure("cannot replace", target, errno);
  if (!written) ::unlink(temp.c_str());
  return written;
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  std::error_code ec;
  const bool present = fs::exists(path, ec);
  if (ec) return failure("cannot examine", path, ec.value());
  if (!present) return std::optional<std::string>{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure("cannot open", path, errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return failure("cannot read", path, error);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace kel
