// An advisory whole-file lock shared by every process and thread of the machine, for the files
// under ~/.kel that several programs read, change and replace (models.json, the outcome
// profiles).
//
// The lock is `flock` on a lock file beside the guarded file, "<dir>/.<name>.lock", created
// with mode 0600 and never the guarded file itself: writers replace that file by rename, and a
// lock on the file a rename has replaced would guard nothing. Each acquisition opens its own
// description of the lock file, so two threads of one process exclude each other just as two
// processes do. The kernel drops the lock when the holder's descriptor is closed, also when
// the holder dies, so a killed holder never wedges the others; the lock file stays (it holds
// nothing). The lock file is opened close-on-exec as a process-local descriptor
// (core/per_process.h): a child forked while the lock is held closes its copy at once, so the
// lock ends when its holder lets it go, whatever the child does, and the child never holds it. A
// lock file that is anything but a regular file (a FIFO, a link planted there) is refused with an
// error naming it, and opening it never blocks.
//
// Waits are bounded: an acquisition tries again after short pauses until its patience
// (`kFileLockPatience` unless told) has passed, then fails with "<file> is locked by another
// writer: gave up after <N> ms (lock file <lock file>)". `lock_file` waits on the calling
// thread, asking `keep_waiting` between attempts (a caller that released the Python
// interpreter lock checks for signals there); `lock_file_async` sleeps between attempts
// without holding its thread, for callers on the task runtime. Both first create the guarded
// file's directory when it is missing ("cannot create <dir>: <reason>" when that fails).
//
// `open_locked` is the other kind: the lock of a file itself, for the files that the runtime's
// own writers append to, rewrite in place or replace by rename while holding it (the targets of
// the built-in file tools), so that those writers take turns across threads and processes. It
// opens the file, takes its exclusive `flock` lock, waiting as `lock_file` does, and then checks
// that the path still names the file it locked: a writer that replaced the file held the old
// one's lock until the new one was in place, so the lock of a replaced file guards nothing, and
// what the path names now is opened instead. Anything but a regular file, and a file whose file
// system has no such locks, is answered open and unlocked. The descriptor is process-local, as
// a lock file's is; the lock ends when it is closed. Only writers that take the lock wait for
// it: a program that writes the file without it is not held back.
//
// Thread safety: all functions may be called from any thread; a FileLock is a single-owner
// value.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/per_process.h"
#include "core/result.h"

namespace kel::core {

inline constexpr std::chrono::milliseconds kFileLockPatience{5000};

// Held while alive; released when destroyed: closing the only descriptor of the lock file's
// description unlocks it.
class [[nodiscard]] FileLock {
  friend Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& guarded);
  explicit FileLock(ProcessLocalFd fd) : fd_(std::move(fd)) {}
  ProcessLocalFd fd_;
};

// How long an acquisition waits, and what it asks between attempts: false stops the wait at
// once with the error "interrupted while waiting for the lock of <file>".
struct FileLockWait {
  std::chrono::milliseconds patience = kFileLockPatience;
  std::function<bool()> keep_waiting;
};

// Whether `path` (through links) names the file open at `fd`; false also where either cannot
// be looked at.
bool names_open_file(const std::filesystem::path& path, int fd);

// "<dir>/.<name>.lock" for "<dir>/<name>".
std::filesystem::path lock_file_path(const std::filesystem::path& guarded);

// One attempt without waiting: the lock, none when another holder has it, or an error when
// the lock file cannot be opened or is no regular file. The guarded file's directory must
// exist.
Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& guarded);

Result<FileLock> lock_file(const std::filesystem::path& guarded, const FileLockWait& wait = {});
async::Task<Result<FileLock>> lock_file_async(
    std::filesystem::path guarded, std::chrono::milliseconds patience = kFileLockPatience);

struct OpenLockedFailure {
  int error = 0;       // the system's error number where opening failed; 0 where the wait did
  std::string reason;  // its text ("<reason> (os error N)"), or "locked by another writer: ..."
};

// The file `open` opens (a descriptor, or -1 with errno set), which must be the one `path` names
// (through links), locked as above. A wait that runs out of patience fails with "locked by
// another writer: gave up after <N> ms".
Result<ProcessLocalFd, OpenLockedFailure> open_locked(
    const std::filesystem::path& path, const std::function<int()>& open,
    std::chrono::milliseconds patience = kFileLockPatience);

}  // namespace kel::core
