// Directory reading shared by list_dir, find_files and grep_files: the rule
// for left-out entries, one directory's entries, and the depth-first walk.
//
// Entries come in the order the operating system yields them. The walk never
// follows a symbolic link and never enters a directory it has already
// entered (a bind mount cannot make it loop); it covers the whole tree and
// ends at the first directory it cannot read. It goes one step at a time, a
// file or a directory entered per step, so that its user may stop between two
// steps. Failure texts are final: "failed to read dir '{}': {}" and "failed
// to read dir entry: {}".
// Thread safety: pure, apart from the file-system calls themselves; a walk is
// used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kel::engine {

// Hidden names (a leading "."), "target", "__pycache__" and "node_modules".
bool is_left_out_entry(std::string_view name);

enum class EntryKind { directory, symlink, other };

struct DirEntry {
  std::string name;  // raw bytes, possibly not UTF-8
  EntryKind kind = EntryKind::other;
};

// Every entry of the directory except "." and "..", none left out yet.
Result<std::vector<DirEntry>> read_dir_entries(const std::filesystem::path& dir);

// What one step of a walk reached: the next file, or no file when the step
// entered a directory; `done` once the walk has covered the tree.
struct WalkStep {
  bool done = false;
  std::optional<std::filesystem::path> file;
};

// The files of the tree under `root` in walk order; a root naming anything
// but a directory (through links) is the one file, left-out rule or not.
class FileWalk {
 public:
  explicit FileWalk(std::filesystem::path root) : root_(std::move(root)) {}

  // The next step, or the failure that ends the walk.
  Result<WalkStep> step();

 private:
  struct OpenDir {
    std::filesystem::path path;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };

  // Opens the directory as the walk's innermost, unless it was entered before.
  Status enter(const std::filesystem::path& dir);

  std::filesystem::path root_;
  bool started_ = false;
  std::vector<OpenDir> open_;
  std::set<std::pair<dev_t, ino_t>> entered_;
};

}  // namespace kel::engine
