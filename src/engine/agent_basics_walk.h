// Directory reading shared by list_dir, find_files and grep_files: the rule
// for left-out entries, one directory's entries, and the depth-first walk.
//
// Entries come in the order the operating system yields them. The walk never
// follows a symbolic link and never enters a directory it has already
// entered (a bind mount cannot make it loop); it covers the whole tree and
// ends at the first directory it cannot read. Failure texts are final:
// "failed to read dir '{}': {}" and "failed to read dir entry: {}".
// Thread safety: pure, apart from the file-system calls themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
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

// Calls `visit` for every file of the tree in walk order; a path naming
// anything but a directory (through links) is visited itself, left-out rule
// or not.
Status walk_files(const std::filesystem::path& root,
                  const std::function<void(const std::filesystem::path&)>& visit);

}  // namespace kel::engine
