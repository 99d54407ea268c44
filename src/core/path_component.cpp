/*
 * Judges names and paths by their characters before the file system sees them. Only the existence
 * test asks the system, through the overload that reports an error instead of throwing.
 */
#include "core/path_component.h"

#include <system_error>

#include "core/quoted_input.h"
#include "core/unicode.h"

namespace kel::core {

bool is_single_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is spelled out because the set itself holds a NUL, where a view made from the
  // pointer alone would stop.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::filesystem::path> child_path(const std::filesystem::path& parent,
                                                std::string_view name) {
  if (!is_single_path_component(name)) return std::nullopt;
  return parent / name;
}

std::optional<std::string> nul_in_path_error(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return "invalid path '" + decode_utf8_lossy(quoted_input(path)) +
         "': file name contained an unexpected NUL byte";
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace kel::core
