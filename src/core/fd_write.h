// Writing a whole buffer to a file descriptor.
//
// `write_fully` writes every byte, continuing after a short write and after
// an interrupted call, so a caller never has to loop itself.
// Thread safety: as safe as writes to the descriptor are.
#pragma once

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

}  // namespace kel::core
