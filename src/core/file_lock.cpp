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

// Whether the lock file at `path` is still the one open at `fd`: a holder may have taken the
// lock of a file that was removed (and maybe made anew) before its lock was granted.
bool still_in_place(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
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

// The outcome of one attempt when it settles the acquisition (the lock, an error, or the
// patience spent), none when the caller should pause and try again.
std::optional<Result<FileLock>> settled(const fs::path& guarded, Clock::time_point start,
                                        std::chrono::milliseconds patience) {
  auto tried = try_lock_file(guarded);
  if (!tried) return Result<FileLock>(Err(std::move(tried).error()));
  if (*tried) return Result<FileLock>(std::move(**tried));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (waited < patience) return std::nullopt;
  return Result<FileLock>(Err(guarded.string() + " is locked by another writer: gave up after " +
                              std::to_string(waited.count()) + " ms (lock file " +
                              lock_file_path(guarded).string() + ")"));
}

}  // namespace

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
    if (still_in_place(held.fd_.get(), path)) return std::optional<FileLock>(std::move(held));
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
