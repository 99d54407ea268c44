/*
 * Loops over write(2) until a whole buffer is out, or makes a single write with SIGPIPE held back
 * on the calling thread. Failures come back as errno values, never as exceptions.
 */
#include "core/fd_write.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace kel::core {

int write_fully(int fd, std::string_view bytes) {
  return write_fully_counted(fd, bytes).error;
}

WriteOutcome write_fully_counted(int fd, std::string_view bytes) {
  WriteOutcome outcome;
  while (outcome.written < bytes.size()) {
    const std::string_view rest = bytes.substr(outcome.written);
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome.error = errno;
      break;
    }
    outcome.written += static_cast<std::size_t>(n);
  }
  return outcome;
}

ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending before the write was not raised by it, so it is left pending for
  // whoever handles it.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = ::write(fd, data, size);
  // Saved at once, because the signal calls below may change errno.
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !already_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

}  // namespace kel::core
