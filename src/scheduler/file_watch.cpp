/*
 * Tells a polling loop cheaply whether a file may have changed, and gives a hash that settles
 * whether its content did. A FileWatch joins two sources at each check: inotify events queued for
 * the parent directory, and a comparison of the file's stat with the one kept in last_. Once the
 * directory's watch is lost it is closed and not set up again, and from then on each check answers
 * true. The hash function shares no state with the watch; the caller takes the hash after a check
 * says true.
 */
#include "scheduler/file_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "core/fast_hash.h"

namespace kel::scheduler {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadPiece = 1 << 20;

// IN_MOVED_TO catches a program that writes a temporary file and renames it over the watched one.
// IN_ONLYDIR is no event: it makes adding the watch fail when the path is not a directory.
constexpr std::uint32_t kEventsOfInterest = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE |
                                            IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Events that end the directory's watch or say that events were lost.
constexpr std::uint32_t kWatchLost = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

// Read once in each FileWatch constructor, so installing another call does not affect watches that
// already exist.
std::atomic<AddWatchCall> installed_add_watch{&::inotify_add_watch};

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::optional<std::uint64_t> hash_file_contents(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait for one. The type is then
  // checked by fstat on the open descriptor, so the file checked is the one read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  core::FastHasher64 hasher;  // it counts the bytes itself
  const auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(kReadPiece);
  std::size_t left = kWatchedFileHashedBytes;
  while (left > 0) {
    const ssize_t got = ::read(fd, piece.get(), std::min(kReadPiece, left));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;  // a read error: unreadable
    // End of file within the limit: the hash covers content alone, so touching a small file does
    // not change it. A file of exactly 64 MiB uses up the limit before a read returns 0 and gets
    // the stamp below as well.
    if (got == 0) return hasher.finish();
    hasher.write(piece.get(), static_cast<std::size_t>(got));
    left -= static_cast<std::size_t>(got);
  }
  // The rest is not read: a change there shows in the size or the modification time.
  const std::int64_t stamp[] = {static_cast<std::int64_t>(info.st_size), info.st_mtim.tv_sec,
                                info.st_mtim.tv_nsec};
  hasher.write(reinterpret_cast<const std::uint8_t*>(stamp), sizeof stamp);
  return hasher.finish();
}

// The exchange hands back the call installed before, so guards can nest as long as they end in
// reverse order.
ScopedAddWatchCall::ScopedAddWatchCall(AddWatchCall call)
    : previous_(installed_add_watch.exchange(call, std::memory_order_acq_rel)) {}

ScopedAddWatchCall::~ScopedAddWatchCall() {
  installed_add_watch.store(previous_, std::memory_order_release);
}

bool FileWatch::FileState::operator==(const FileState& other) const {
  return present == other.present && device == other.device && inode == other.inode &&
         size == other.size && mode == other.mode && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

// A path that cannot be examined gives the default state with present false. Two such states are
// equal, so a file that stays missing does not count as a change.
FileWatch::FileState FileWatch::state_of(const fs::path& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return {};
  return FileState{true,         info.st_dev,  info.st_ino, info.st_size,
                   info.st_mode, info.st_mtim, info.st_ctim};
}

FileWatch::FileWatch(const fs::path& path) : path_(path), name_(path.filename().string()) {
  if (!name_.empty() && name_ != "." && name_ != "..") {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const AddWatchCall add_watch = installed_add_watch.load(std::memory_order_acquire);
    if (inotify_fd_ >= 0 && add_watch(inotify_fd_, parent.c_str(), kEventsOfInterest) < 0)
      stop_watching();
  }
  // Taken after the watch is added: a change in between is then in the event queue, and a later
  // one shows in the stat too.
  last_ = state_of(path_);
}

FileWatch::~FileWatch() {
  stop_watching();
}

void FileWatch::stop_watching() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  // The reset makes a second call harmless; otherwise the destructor could close a descriptor
  // number that has since been reused.
  inotify_fd_ = -1;
}

bool FileWatch::drain_events() {
  // Room for 16 events with names of the greatest length. The kernel returns whole events only,
  // and the alignment allows the cast below.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool concerns_file = false;
  while (true) {
    const ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return concerns_file;  // EAGAIN: nothing more queued
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & kWatchLost) != 0) {
        stop_watching();
        return true;
      }
      if (event->len > 0 && name_ == event->name) concerns_file = true;
      // len includes the zero bytes that pad the name, so the step must use it and not the length
      // of the string.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

bool FileWatch::may_have_changed() {
  // Remembered before draining, which may itself end the watch. The stat is taken and stored even
  // when an event already named the file, so that the next check does not report the same change
  // again.
  const bool had_watch = watching();
  const bool named = had_watch && drain_events();
  const FileState now = state_of(path_);
  const bool differs = !(now == last_);
  last_ = now;
  return !had_watch || named || differs;
}

}  // namespace kel::scheduler
