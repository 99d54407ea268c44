#include "engine/agent_basics_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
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
  struct stat st {};
  if (::lstat((dir / entry.d_name).c_str(), &st) != 0) return EntryKind::other;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  return S_ISLNK(st.st_mode) ? EntryKind::symlink : EntryKind::other;
}

using DirIdentity = std::pair<dev_t, ino_t>;

class TreeWalk {
 public:
  explicit TreeWalk(const std::function<void(const fs::path&)>& visit) : visit_(visit) {}

  Status walk_dir(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && !entered_.insert({st.st_dev, st.st_ino}).second) return {};
    auto entries = read_dir_entries(dir);
    if (!entries) return Err(std::move(entries).error());
    for (const DirEntry& entry : *entries) {
      if (is_left_out_entry(entry.name) || entry.kind == EntryKind::symlink) continue;
      const fs::path path = dir / entry.name;
      if (entry.kind == EntryKind::other) {
        visit_(path);
      } else if (Status s = walk_dir(path); !s) {
        return s;
      }
    }
    return {};
  }

 private:
  const std::function<void(const fs::path&)>& visit_;
  std::set<DirIdentity> entered_;
};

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
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), kind_of(dir, *entry)});
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return Err("failed to read dir entry: " + os_error_text(error));
  return entries;
}

Status walk_files(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
  struct stat st {};
  // Anything but a directory (a FIFO or a device too) is the one file visited;
  // the visitors read regular files only.
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    visit(root);
    return {};
  }
  return TreeWalk(visit).walk_dir(root);
}

}  // namespace kel::engine
