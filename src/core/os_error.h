// The text of an operating-system error number as the system's messages quote
// it: "<reason> (os error N)", for example "No such file or directory (os
// error 2)". Every component that reports a failed system call uses this one
// form, so messages read the same whichever component failed.
// Thread safety: pure; safe from any thread.
#pragma once

#include <string>

namespace kel::core {

// "<reason> (os error N)", the reason being the C library's description.
std::string os_error_text(int error);

}  // namespace kel::core
