// Names that become paths (model names from `models.json`, revisions read
// from the Hugging Face cache, task ids) are accepted only as one path
// component: not empty, not "." or "..", without a separator or NUL. This
// keeps every path built from them inside the directory it is joined to.
//
// `path_exists` is the one test of whether something is at a path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kel::core {

bool is_single_path_component(std::string_view name);

// `parent / name`, or none when `name` is not a single component.
std::optional<std::filesystem::path> child_path(const std::filesystem::path& parent,
                                                std::string_view name);

// Every system call would stop reading a path at a NUL and act on another file than the one
// named, so a path holding one is refused: "invalid path '<path>': file name contained an
// unexpected NUL byte", the path quoted as `quoted_input` does. None for a path without NUL.
std::optional<std::string> nul_in_path_error(std::string_view path);

// Whether the file system reports the path (following links); a path that
// cannot be examined counts as missing.
bool path_exists(const std::filesystem::path& path);

}  // namespace kel::core
