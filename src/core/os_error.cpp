#include "core/os_error.h"

#include <system_error>

namespace kel::core {

std::string os_error_text(int error) {
  // The category's message is the C library's description, read through the
  // thread-safe strerror_r rather than strerror's shared buffer.
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

}  // namespace kel::core
