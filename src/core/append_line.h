// Appending one line to a log file (the event log, trajectories).
//
// `append_line` opens the file for appending (created with mode 0644 under
// the umask, close-on-exec), writes the line with one write call so that
// lines of concurrent writers never interleave, and closes it. A short write
// continues with the rest of the line rather than leaving a torn one. The
// failure is the system's description of the error ("Permission denied").
// Thread safety: safe from any thread; concurrent appends stay whole lines.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace kel::core {

// Precondition: `line` ends with its line feed.
Status append_line(const std::filesystem::path& path, std::string_view line);

}  // namespace kel::core
