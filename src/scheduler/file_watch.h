// What the trigger loop of a "file_watch" task looks at: the content hash of
// the watched file, and a watch that says when the hash must be taken again.
//
// - `hash_file_contents`: `core::FastHasher64` of the file's bytes, read in
//   pieces of 1 MiB; none when the file cannot be read (missing, no
//   permission, an empty path) or is not a regular file (a directory, a FIFO,
//   a device), which is opened without blocking and never read. Of a file
//   larger than `kWatchedFileHashedBytes` only that much is read, and its size
//   and modification time are hashed with it. The value is only compared
//   within one loop, never stored or shown, so it needs no resistance to
//   chosen collisions, only speed and a sure change for any changed byte.
// - `FileWatch`: an inotify watch on the file's parent directory, filtered to
//   the file's name, plus the file's `stat` at each check. `may_have_changed`
//   is true when an event named the file, events were lost (queue overflow,
//   the directory removed or moved) or the `stat` differs from the last
//   check's (which also catches a changed symbolic-link target elsewhere).
//   Without a watch (no parent directory yet, the watch limit reached) it is
//   always true, so the loop hashes at every check. Nothing here ever blocks.
//
// Ownership: the watch owns its inotify descriptor. Not thread-safe; one loop
// uses it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace kel::scheduler {

inline constexpr std::size_t kWatchedFileHashedBytes = std::size_t{64} << 20;

std::optional<std::uint64_t> hash_file_contents(const std::filesystem::path& path);

// The call that adds the directory's watch: `inotify_add_watch` unless a guard
// installs another for its lifetime (tests make it fail as at the watch
// limit). The call must outlive the guard.
using AddWatchCall = int (*)(int inotify_fd, const char* directory, std::uint32_t mask);

class ScopedAddWatchCall {
 public:
  explicit ScopedAddWatchCall(AddWatchCall call);
  ~ScopedAddWatchCall();
  ScopedAddWatchCall(const ScopedAddWatchCall&) = delete;
  ScopedAddWatchCall& operator=(const ScopedAddWatchCall&) = delete;

 private:
  AddWatchCall previous_;
};

class FileWatch {
 public:
  explicit FileWatch(const std::filesystem::path& path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  bool watching() const { return inotify_fd_ >= 0; }
  bool may_have_changed();

 private:
  struct FileState {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileState& other) const;
  };
  static FileState state_of(const std::filesystem::path& path);
  bool drain_events();  // true when an event concerns the file
  void stop_watching();

  std::filesystem::path path_;
  std::string name_;
  int inotify_fd_ = -1;
  FileState last_;
};

}  // namespace kel::scheduler
