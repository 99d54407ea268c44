// The parts of the process environment that locate the user's files: the
// home directory and whether a setting is present.
//
// A variable counts as set when it is present with a value that is valid
// UTF-8, whatever the value (an empty `HOME` is a set, empty home); a name
// holding NUL or '=' names no variable. The home directory is `HOME`; without
// it, the home recorded in the password database; without that, the private
// directory /tmp/.kel-<uid>, which `home_directory` never creates: a writer
// calls `claim_fallback_home` before it creates anything below that path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kel::core {

std::optional<std::string> env_value(const std::string& name);
bool is_env_set(const std::string& name);

std::filesystem::path home_directory();

// /tmp/.kel-<uid> for the calling user.
std::filesystem::path fallback_home_directory();

// Makes sure the fallback home is this user's private directory: creates it
// with mode 0700 when absent (exclusively, so a racing creator is detected),
// and refuses it when it is a symbolic link, no directory, another user's or
// open to others. The error names the path and the reason.
Status claim_fallback_home();

}  // namespace kel::core
