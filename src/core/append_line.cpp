/*
 * Opens and closes the file on every call, so no descriptor is kept between lines.
 */
#include "core/append_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/fd_write.h"

namespace kel::core {

Status append_line(const std::filesystem::path& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err(std::generic_category().message(errno));
  // The error number is held in a local, so `close` cannot overwrite it.
  const int error = write_fully(fd, line);
  ::close(fd);
  if (error != 0) return Err(std::generic_category().message(error));
  return {};
}

}  // namespace kel::core
