// The parts of the process environment the model registry depends on: the
// user's home directory and whether a setting is present.
//
// A variable counts as set when it is present with a value that is valid
// UTF-8, whatever the value; a name holding NUL or '=' names no variable. The home directory is
// `HOME`; without it, the home recorded in the password database; without that, the private
// directory /tmp/.kel-<uid> (which is not created here).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kel::inference {

std::optional<std::string> env_value(const std::string& name);
bool is_env_set(const std::string& name);

std::filesystem::path home_directory();

// ~/.kel/models: where model directories and statistics files live.
std::filesystem::path default_models_dir();

}  // namespace kel::inference
