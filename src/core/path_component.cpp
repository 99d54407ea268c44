#include "core/path_component.h"

namespace kel::core {

bool is_single_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::filesystem::path> child_path(const std::filesystem::path& parent,
                                                std::string_view name) {
  if (!is_single_path_component(name)) return std::nullopt;
  return parent / name;
}

}  // namespace kel::core
