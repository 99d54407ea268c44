// The files a stored-file reader must refuse without blocking on them or reading them whole: a
// FIFO no one writes to, a directory, a sparse file far past any cap, and an endless zero device.
// And the nodes a writer of the system's files must refuse and leave as they are: a FIFO, a
// character device (a null device), a directory and a socket. Every device is a private one made
// by the test (mknod), never one of /dev's; where mknod is not allowed, it cannot be made.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace kel::testing {

// Makes the character device `major`:`minor` at `path`; false when it could not.
inline bool make_device(const std::filesystem::path& path, unsigned major, unsigned minor) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0;
}

inline constexpr std::string_view kOddFileKinds[] = {"fifo", "directory", "sparse", "zero"};

// Puts the odd file of `kind` at `path` (whose directory exists); false when it could not, as
// the zero device where mknod is not allowed.
inline bool make_odd_file(const std::filesystem::path& path, std::string_view kind) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (kind == "fifo") return ::mkfifo(path.c_str(), 0600) == 0;
  if (kind == "directory") return std::filesystem::create_directory(path, ec);
  if (kind == "zero") return make_device(path, 1, 5);
  // 4 GiB of nothing: no disk is used, and reading it whole would cost 4 GiB.
  if (!std::filesystem::exists(path.parent_path())) return false;
  if (::close(::creat(path.c_str(), 0600)) != 0) return false;
  return ::truncate(path.c_str(), std::int64_t{4} << 30) == 0;
}

inline constexpr std::string_view kSpecialFileKinds[] = {"fifo", "device", "directory", "socket"};

// Puts the node of `kind` at `path` (whose directory exists); false when it could not, as
// mknod fails without the privilege to make devices.
inline bool make_special_file(const std::filesystem::path& path, std::string_view kind) {
  if (kind == "fifo") return ::mkfifo(path.c_str(), 0644) == 0;
  if (kind == "device") return make_device(path, 1, 3);
  if (kind == "directory") return ::mkdir(path.c_str(), 0755) == 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// What tells a node from one put in its place: its inode, type and mode, and its device number.
struct NodeIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  dev_t rdev = 0;
  bool operator==(const NodeIdentity&) const = default;
};

inline NodeIdentity node_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_mode, st.st_rdev};
}

}  // namespace kel::testing
