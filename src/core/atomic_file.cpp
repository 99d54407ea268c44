#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <utility>

#include "core/fd_write.h"
#include "core/file_lock.h"
#include "core/huge_pages.h"
#include "core/quoted_input.h"

namespace kel {
namespace {

namespace fs = std::filesystem;

// The path as an error text quotes it.
std::string quoted(const fs::path& path) {
  return core::quoted_input(path.native());
}

Err<std::string> failure(std::string_view what, const fs::path& path, int error) {
  return Err(std::string(what) + " " + quoted(path) + ": " + std::system_category().message(error));
}

// Closes a descriptor when the scope that opened it ends.
struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// Where a file of unknown size (a pipe, a device) starts, and the cap of a read without one.
constexpr std::size_t kUnsizedReadBytes = std::size_t{1} << 16;
constexpr std::size_t kNoReadCap = std::numeric_limits<std::size_t>::max() - 1;

// Reads `fd` to its end into room made for `expected` bytes and one more, which tells a file
// that grew; fails as too large once more than `max_bytes` arrive, of which no more than
// `max_bytes` + 1 are read. A large text is filled into memory offered huge pages before it is
// first touched.
Result<std::string, StoredFileFailure> read_to_end(int fd, std::size_t expected,
                                                   std::size_t max_bytes) {
  using Kind = StoredFileFailure::Kind;
  std::string text;
  text.reserve(std::min(expected, max_bytes) + 1);
  if (expected >= core::kHugePageSize) core::advise_huge_pages(text.data(), text.capacity());
  text.resize(std::min(expected, max_bytes) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (filled > max_bytes) return Err(StoredFileFailure{Kind::too_large});
      text.resize(std::min(text.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(StoredFileFailure{Kind::system, errno});
    }
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) return Err(StoredFileFailure{Kind::too_large});
  text.resize(filled);
  return text;
}

// The kernel's own bound on symbolic links followed while resolving a path.
constexpr int kMaxSymlinkHops = 40;

std::string_view kind_of_file(mode_t type) {
  switch (type) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "a special file";
  }
}

// "cannot write <path>: it is a FIFO, not a regular file", naming where the links led when
// they did.
std::string not_regular_text(const fs::path& given, const LinkChainEnd& end) {
  const std::string what =
      end.path == given ? "it" : "its links lead to " + quoted(end.path) + ", which";
  return "cannot write " + quoted(given) + ": " + what + " is " +
         std::string(kind_of_file(*end.type)) + ", not a regular file; it was left as it is";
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

using Step = ReplaceFailure::Step;

fs::path directory_of(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// ".<name>.tmp-", which mkostemp follows with six characters of its own.
std::string temporary_prefix(const fs::path& target) {
  return "." + target.filename().native() + ".tmp-";
}
constexpr std::size_t kTemporarySuffixLength = 6;

// Tries at making a temporary file whose lock a sweep took first.
constexpr int kTemporaryTries = 16;

// Makes the temporary file beside `target` (its name in `temp`) and takes its lock, which it
// holds until it is closed. A sweep may have come between the making and the locking: one that
// holds the lock or has removed the file already leaves it to the sweep, and another is made.
// -1 with errno set when none could be made.
int make_temporary(const fs::path& target, std::string& temp) {
  for (int tries = 0; tries < kTemporaryTries; ++tries) {
    temp = (directory_of(target) / temporary_prefix(target)).native() + "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fd;  // a file system without such locks: none to take
    } else if (core::names_open_file(temp, fd)) {
      return fd;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// Removes the temporary file `path` when it is a regular file whose lock no one holds, as
// long as the name still names the file locked.
void remove_if_dead(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  const Closer closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !core::names_open_file(path, fd)) return;
  ::unlink(path.c_str());
}

// Removes what writes of `target` that died left beside it. Best effort: what cannot be
// listed, opened, locked or removed stays.
void remove_dead_temporaries(const fs::path& target) {
  const fs::path dir = directory_of(target);
  const std::string prefix = temporary_prefix(target);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + kTemporarySuffixLength && name.starts_with(prefix))
      remove_if_dead(dir / name);
  }
  ::closedir(listing);
}

// What the replacement keeps of the file it replaces; a new file gets the
// usual bits under the process's umask.
struct KeptAttributes {
  mode_t mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
  OwnerRule rule;
};

KeptAttributes kept_attributes(const fs::path& target, OwnerRule rule) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return {static_cast<mode_t>(0666 & ~current_umask()), {}, rule};
  return {static_cast<mode_t>(st.st_mode & 07777), std::pair(st.st_uid, st.st_gid), rule};
}

// Gives the replacement the owner and group of the file it replaces: 0, or
// the system's error where that is not allowed and the rule makes it a
// failure. Only a privileged process may give a file away, and only a member
// of a group may give it that group; otherwise the replacement keeps the
// process's own, as a file it created would. Done before the mode is set,
// since a change of owner clears set-id bits.
int keep_owner(int fd, const KeptAttributes& kept) {
  if (!kept.owner || ::fchown(fd, kept.owner->first, kept.owner->second) == 0) return 0;
  return kept.rule == OwnerRule::keep_or_fail ? errno : 0;
}

// Writes the pieces one after the other, asking the disk to start on each
// (so that the flush at the end waits for less); 0 or the first write error.
int write_pieces(int fd, const ContentProducer& produce) {
  int error = 0;
  off_t written = 0;
  produce([&](std::string_view piece) {
    if (error) return false;
    error = core::write_fully(fd, piece);
    if (error) return false;
    ::sync_file_range(fd, written, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
    written += static_cast<off_t>(piece.size());
    return true;
  });
  return error;
}

// Writes the temporary file's contents and attributes; the error of the
// first step that failed.
std::optional<ReplaceFailure> fill_temporary(int fd, const KeptAttributes& kept,
                                             const ContentProducer& produce) {
  if (const int error = write_pieces(fd, produce)) return ReplaceFailure{Step::write, error};
  if (const int error = keep_owner(fd, kept)) return ReplaceFailure{Step::set_owner, error};
  if (::fchmod(fd, kept.mode) != 0) return ReplaceFailure{Step::set_mode, errno};
  if (::fsync(fd) != 0) return ReplaceFailure{Step::flush, errno};
  return std::nullopt;
}

std::string_view step_text(Step step) {
  switch (step) {
    case Step::create_temporary:
      return "cannot create a temporary file in the directory of";
    case Step::write:
      return "cannot write";
    case Step::set_owner:
      return "cannot set the owner of";
    case Step::set_mode:
      return "cannot set the mode of";
    case Step::flush:
      return "cannot flush";
    case Step::rename:
      return "cannot replace";
  }
  return "cannot write";
}

}  // namespace

Result<void, ReplaceFailure> replace_file(const fs::path& target, std::string_view contents,
                                          OwnerRule owner) {
  return replace_file(
      target, [&](const ContentWriter& write) { write(contents); }, owner);
}

Result<void, ReplaceFailure> replace_file(const fs::path& target, const ContentProducer& produce,
                                          OwnerRule owner) {
  const KeptAttributes kept = kept_attributes(target, owner);
  std::string temp;
  const int fd = make_temporary(target, temp);
  if (fd < 0) return Err(ReplaceFailure{Step::create_temporary, errno});
  std::optional<ReplaceFailure> failed;
  try {
    failed = fill_temporary(fd, kept, produce);
  } catch (...) {  // a producer that throws leaves no temporary file behind
    ::unlink(temp.c_str());
    ::close(fd);
    throw;
  }
  // Renamed while still open, so that its lock holds until it has its final name: a sweep never
  // takes a finished temporary file for a dead one. The flush has reported what a close could.
  if (!failed && ::rename(temp.c_str(), target.c_str()) != 0)
    failed = ReplaceFailure{Step::rename, errno};
  if (failed) ::unlink(temp.c_str());
  ::close(fd);
  if (!failed) return {};
  return Err(std::move(*failed));
}

Status write_file_atomically(const fs::path& path, std::string_view contents) {
  return write_file_atomically(path, [&](const ContentWriter& write) { write(contents); });
}

Result<LinkChainEnd, int> follow_links(fs::path path) {
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return LinkChainEnd{std::move(path), std::nullopt};
      return Err(errno);
    }
    if (!S_ISLNK(st.st_mode)) return LinkChainEnd{std::move(path), st.st_mode & S_IFMT};
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return Err(ec.value());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return Err(ELOOP);
}

Status write_file_atomically(const fs::path& path, const ContentProducer& produce) {
  auto end = follow_links(path);
  if (!end) return failure("cannot write", path, end.error());
  if (end->type && *end->type != S_IFREG) return Err(not_regular_text(path, *end));
  remove_dead_temporaries(end->path);
  auto replaced = replace_file(end->path, produce);
  if (replaced) return {};
  return failure(step_text(replaced.error().step), path, replaced.error().error);
}

std::string stored_file_failure_text(const StoredFileFailure& failure, std::size_t max_bytes) {
  switch (failure.kind) {
    case StoredFileFailure::Kind::not_regular:
      return "not a regular file";
    case StoredFileFailure::Kind::too_large:
      return "larger than the " + std::to_string(max_bytes >> 20) + " MiB limit of such a file";
    case StoredFileFailure::Kind::system:
      break;
  }
  return std::system_category().message(failure.error);
}

Result<std::string, StoredFileFailure> read_stored_file(const fs::path& path,
                                                        std::size_t max_bytes) {
  using Kind = StoredFileFailure::Kind;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Err(StoredFileFailure{Kind::system, errno});
  const Closer closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Err(StoredFileFailure{Kind::system, errno});
  if (!S_ISREG(info.st_mode)) return Err(StoredFileFailure{Kind::not_regular});
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size > max_bytes) return Err(StoredFileFailure{Kind::too_large});
  return read_to_end(fd, size, max_bytes);
}

Result<std::string, int> read_any_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(errno);
  const Closer closer{fd};
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  auto text = read_to_end(fd, regular ? static_cast<std::size_t>(info.st_size) : kUnsizedReadBytes,
                          kNoReadCap);
  // Only a system failure: no text can grow past kNoReadCap.
  if (!text) return Err(text.error().error);
  return std::move(text).value();
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path,
                                                       std::size_t max_bytes) {
  auto text = read_stored_file(path, max_bytes);
  if (text) return std::optional<std::string>(std::move(text).value());
  const StoredFileFailure& f = text.error();
  if (f.kind == StoredFileFailure::Kind::system) {
    if (f.error == ENOENT || f.error == ENOTDIR) return std::optional<std::string>{};
    return failure("cannot open", path, f.error);
  }
  return Err("cannot read " + quoted(path) + ": " + stored_file_failure_text(f, max_bytes));
}

}  // namespace kel
