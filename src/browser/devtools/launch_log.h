// The browser's standard error, read for as long as the browser runs (so that
// a full pipe never stalls it) and kept only as far as a failed launch needs
// to say why it failed: the message of the first FATAL line (Chromium's
// "[pid:tid:time:FATAL:file.cc:315] Socket path too long: ..."), else the last
// line that is not blank. A line is kept to its first kLaunchLogLineBytes.
// Thread safety: the drain runs as one task of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "core/process/pipe_stream.h"

namespace kel::browser::devtools {

inline constexpr std::size_t kLaunchLogLineBytes = 1024;

// Reads the pipe to its end and returns the reason it gives; empty when the
// browser wrote nothing but blank lines.
async::Task<std::string> drain_launch_log(process::PipeReader pipe);

// The reason a text of whole lines gives, as `drain_launch_log` keeps it.
std::string launch_log_reason(std::string_view text);

}  // namespace kel::browser::devtools
