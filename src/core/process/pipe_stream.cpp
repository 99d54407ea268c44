#include "core/process/pipe_stream.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "core/async/fd_wait.h"
#include "core/os_error.h"

namespace kel::process {

namespace {

// write(2) with SIGPIPE held back on this thread: a SIGPIPE raised by this
// write is consumed before the mask is restored, so only EPIPE reports it.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = ::write(fd, data, size);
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

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

async::Task<Result<std::size_t>> PipeReader::read_some(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return Err(core::os_error_text(errno));
    auto ready = co_await async::wait_readable(fd_.get());
    if (!ready) co_return Err(ready.error());
  }
}

async::Task<Result<std::string>> PipeReader::read_to_end() {
  std::string text;
  char buffer[16384];
  for (;;) {
    auto n = co_await read_some(buffer);
    if (!n) co_return Err(n.error());
    if (*n == 0) co_return text;
    text.append(buffer, *n);
  }
}

async::Task<Status> PipeWriter::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write_without_sigpipe(fd_.get(), data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return Err(core::os_error_text(errno));
    auto ready = co_await async::wait_writable(fd_.get());
    if (!ready) co_return Err(ready.error());
  }
  co_return Status{};
}

}  // namespace kel::process
