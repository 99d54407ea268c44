/*
 * Walks a directory tree with an explicit stack instead of recursion, so it can pause after each
 * step. The first step() classifies the root; later ones resume in the innermost open directory,
 * returning a file or pushing a subdirectory through enter(). A directory's listing is read whole
 * and its stream closed on entry, so depth costs memory, not descriptors.
 */
#include "engine/agent_basics_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "engine/agent_basics_support.h"

namespace kel::engine {
namespace {

namespace fs = std::filesystem;

EntryKind kind_of(const fs::path& dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return EntryKind::directory;
    case DT_LNK:
      return EntryKind::symlink;
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::other;
  }
  // Without a type from readdir, lstat decides, reporting a link as itself rather than its target.
  // An entry it cannot examine counts as other, so the walk yields it as a file.
  struct stat st {};
  if (::lstat((dir / entry.d_name).c_str(), &st) != 0) return EntryKind::other;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  return S_ISLNK(st.st_mode) ? EntryKind::symlink : EntryKind::other;
}

}  // namespace

bool is_left_out_entry(std::string_view name) {
  return name.starts_with('.') || name == "target" || name == "__pycache__" ||
         name == "node_modules";
}

Result<std::vector<DirEntry>> read_dir_entries(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr)
    return Err("failed to read dir '" + path_text(dir) + "': " + os_error_text(errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and
    // kind_of may have changed it.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), kind_of(dir, *entry)});
  }
  // Saved first because closedir may overwrite errno.
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return Err("failed to read dir entry: " + os_error_text(error));
  return entries;
}

Result<WalkStep> FileWalk::step() {
  if (!started_) {
    started_ = true;
    struct stat st {};
    // Anything but a directory (a FIFO or a device too) is the one file; the
    // searches read regular files only.
    if (::stat(root_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return WalkStep{false, root_};
    if (Status s = enter(root_); !s) return Err(std::move(s).error());
    return WalkStep{};
  }
  while (!open_.empty()) {
    OpenDir& innermost = open_.back();
    if (innermost.next == innermost.entries.size()) {
      open_.pop_back();
      continue;
    }
    // Advancing next here makes the following step resume after this entry. enter() may reallocate
    // open_, so neither reference may be used after it.
    const DirEntry& entry = innermost.entries[innermost.next++];
    if (is_left_out_entry(entry.name) || entry.kind == EntryKind::symlink) continue;
    fs::path path = innermost.path / entry.name;
    if (entry.kind == EntryKind::other) return WalkStep{false, std::move(path)};
    if (Status s = enter(path); !s) {
      // With the stack empty, a further step() reports done.
      open_.clear();
      return Err(std::move(s).error());
    }
    return WalkStep{};
  }
  return WalkStep{true, std::nullopt};
}

Status FileWalk::enter(const fs::path& dir) {
  struct stat st {};
  // A directory already entered pushes nothing, yet still counts as a step. If stat fails,
  // read_dir_entries gets to report the error.
  if (::stat(dir.c_str(), &st) == 0 && !entered_.insert({st.st_dev, st.st_ino}).second) return {};
  auto entries = read_dir_entries(dir);
  if (!entries) return Err(std::move(entries).error());
  open_.push_back(OpenDir{dir, std::move(*entries), 0});
  return {};
}

}  // namespace kel::engine
