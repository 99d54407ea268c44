// Whole-file reads and atomic whole-file writes.
//
// `write_file_atomically` writes the text to a new, exclusively created file
// with an unpredictable name in the target's directory, flushes it to disk
// and renames it over the target, so a crash leaves either the old file or
// the new one, never a torn one. An existing file keeps its permission bits;
// when the target is a symbolic link, the file it points to is replaced and
// the link stays. The directory must exist. Errors are texts naming the path
// and the system's reason; the temporary file is removed on every failure.
//
// `read_file_if_exists` distinguishes a file that is not there (none) from
// one that cannot be read (an error).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kel {

Status write_file_atomically(const std::filesystem::path& path, std::string_view contents);

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

}  // namespace kel
