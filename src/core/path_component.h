// Names that become paths (model names from `models.json`, revisions read
// from the Hugging Face cache, task ids) are accepted only as one path
// component: not empty, not "." or "..", without a separator or NUL. This
// keeps every path built from them inside the directory it is joined to.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kel::core {

bool is_single_path_component(std::string_view name);

// `parent / name`, or none when `name` is not a single component.
std::optional<std::filesystem::path> child_path(const std::filesystem::path& parent,
                                                std::string_view name);

}  // namespace kel::core
