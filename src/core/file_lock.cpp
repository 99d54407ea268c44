#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "core/async/timer.h"
#include "core/os_error.h"

namespace kel::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds pause_after(int attempt) {
  return std::chrono::milliseconds(1 << std::min(attempt, 4));  // 1, 2, 4, 8, then 16 ms
}

// The pauses of a wait for a file's own lock, whose holders keep it for a single write or edit
// and may take it again soon after: short enough to come in between, and uneven (50 to 100 µs,
// doubling up to 400 to 800 µs), so that a waiter never keeps step with a holder's rhythm.
std::chrono::microseconds turn_pause_after(int attempt) {
  const auto base = std::chrono::microseconds(50 << std::min(attempt, 3));
  const auto now = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  return base + std::chrono::microseconds(now % static_cast<std::uint64_t>(base.count()));
}

Result<ProcessLocalFd> open_lock_file(const fs::path& path) {
  ProcessLocalFd fd = ProcessLocalFd::open([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  });
  if (!fd.valid())
    return Err("cannot open the lock file " + path.string() + ": " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Err("the lock file " + path.string() + " is not a regular file");
  return fd;
}

Status create_parent_directory(const fs::path& guarded) {
  if (!guarded.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(guarded.parent_path(), ec);
  if (ec) return Err("cannot create " + guarded.parent_path().string() + ": " + ec.message());
  return {};
}

// "locked by another writer: gave up after <N> ms" once a wait that began at `start` has spent
// its patience, else none.
std::optional<std::string> gave_up(Clock::time_point start, std::chrono::milliseconds patience) {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (waited < patience) return std::nullopt;
  return "locked by another writer: gave up after " + std::to_string(waited.count()) + " ms";
}

// The outcome of one attempt when it settles the acquisition (the lock, an error, or the
// patience spent), none when the caller should pause and try again.
std::optional<Result<FileLock>> settled(const fs::path& guarded, Clock::time_point start,
                                        std::chrono::milliseconds patience) {
  auto tried = try_lock_file(guarded);
  if (!tried) return Result<FileLock>(Err(std::move(tried).error()));
  if (*tried) return Result<FileLock>(std::move(**tried));
  auto spent = gave_up(start, patience);
  if (!spent) return std::nullopt;
  return Result<FileLock>(Err(guarded.string() + " is " + *spent + " (lock file " +
                              lock_file_path(guarded).string() + ")"));
}

// Takes the exclusive lock of the open file `fd`, pausing between attempts until the patience
// counted from `start` is spent: true once held, false where its file system has no such locks,
// or the "gave up" text.
Result<bool> lock_descriptor(int fd, Clock::time_point start, std::chrono::milliseconds patience) {
  for (int attempt = 0;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (auto spent = gave_up(start, patience)) return Err(std::move(*spent));
    std::this_thread::sleep_for(turn_pause_after(attempt));
  }
}

// Whether `path` (through links) names the file that `opened` describes.
bool names_file(const fs::path& path, const struct stat& opened) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

bool names_open_file(const fs::path& path, int fd) {
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && names_file(path, opened);
}

fs::path lock_file_path(const fs::path& guarded) {
  fs::path name = ".";
  name += guarded.filename();
  name += ".lock";
  return guarded.has_parent_path() ? guarded.parent_path() / name : name;
}

Result<std::optional<FileLock>> try_lock_file(const fs::path& guarded) {
  const fs::path path = lock_file_path(guarded);
  for (;;) {
    auto fd = open_lock_file(path);
    if (!fd) return Err(std::move(fd).error());
    FileLock held(std::move(*fd));
    if (::flock(held.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) return std::optional<FileLock>{};
      if (error == EINTR) continue;
      return Err("cannot lock " + path.string() + ": " + os_error_text(error));
    }
    // A holder may have taken the lock of a lock file that was removed (and maybe made anew)
    // before its lock was granted.
    if (names_open_file(path, held.fd_.get())) return std::optional<FileLock>(std::move(held));
  }
}

Result<FileLock> lock_file(const fs::path& guarded, const FileLockWait& wait) {
  if (auto made = create_parent_directory(guarded); !made) return Err(std::move(made).error());
  const Clock::time_point start = Clock::now();
  for (int attempt = 0;; ++attempt) {
    if (auto done = settled(guarded, start, wait.patience)) return std::move(*done);
    std::this_thread::sleep_for(pause_after(attempt));
    if (wait.keep_waiting && !wait.keep_waiting())
      return Err("interrupted while waiting for the lock of " + guarded.string());
  }
}

Result<ProcessLocalFd, OpenLockedFailure> open_locked(const fs::path& path,
                                                      const std::function<int()>& open,
                                                      std::chrono::milliseconds patience) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    ProcessLocalFd fd = ProcessLocalFd::open(open);
    if (!fd.valid()) {
      const int error = errno;
      return Err(OpenLockedFailure{error, os_error_text(error)});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fd;
    auto locked = lock_descriptor(fd.get(), start, patience);
    if (!locked) return Err(OpenLockedFailure{0, std::move(locked).error()});
    if (!*locked || names_file(path, st)) return fd;
    if (auto spent = gave_up(start, patience)) return Err(OpenLockedFailure{0, std::move(*spent)});
  }
}

async::Task<Result<FileLock>> lock_file_async(fs::path guarded,
                                              std::chrono::milliseconds patience) {
  if (auto made = create_parent_directory(guarded); !made) co_return Err(std::move(made).error());
  const Clock::time_point start = Clock::now();
  for (int attempt = 0;; ++attempt) {
    if (auto done = settled(guarded, start, patience)) co_return std::move(*done);
    co_await async::sleep(pause_after(attempt));
  }
}

}  // namespace kel::core
