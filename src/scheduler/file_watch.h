// What the trigger loop of a "file_watch" task looks at: the content hash of
// the watched file, and a watch that says when the hash must be taken again.
//
// - `hash_file_contents`: SipHash-1-3 (both keys 0) of the file's bytes,
//   read in pieces, followed by their count as a little-endian 64-bit
//   integer; none when the file cannot be read (missing, no permission, a
//   directory, an empty path). The value is only compared within one loop.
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

std::optional<std::uint64_t> hash_file_contents(const std::filesystem::path& path);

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
