// Writing a whole buffer to a file descriptor.
//
// `write_fully` writes every byte, continuing after a short write and after
// an interrupted call, so a caller never has to loop itself.
// `write_without_sigpipe` is one write(2) to a pipe or socket whose reader
// may be gone: that reports EPIPE and never delivers SIGPIPE to the process.
// Thread safety: as safe as writes to the descriptor are.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace kel::core {

// 0 once every byte is written, else the system's error number.
int write_fully(int fd, std::string_view bytes);

// The same, also telling how many bytes were written before a failure.
struct WriteOutcome {
  int error = 0;
  std::size_t written = 0;
};
WriteOutcome write_fully_counted(int fd, std::string_view bytes);

// write(2) with SIGPIPE held back on this thread: a SIGPIPE raised by this
// write is consumed before the mask is restored, so only EPIPE reports it.
// Returns what write(2) returns, with errno as it left it.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

}  // namespace kel::core
