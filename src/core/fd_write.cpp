#include "core/fd_write.h"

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

}  // namespace kel::core
