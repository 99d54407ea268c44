/*
 * Looks up environment variables through one validity check, which the home directory shares: a
 * `HOME` that is not UTF-8 counts as unset, and the password database is asked instead.
 */
#include "inference/registry/user_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/json/utf8.h"

namespace kel::inference {

std::optional<std::string> env_value(const std::string& name) {
  // A name read from a file could hold NUL or '=', which would name another variable.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
    return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !json::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_env_set(const std::string& name) {
  return env_value(name).has_value();
}

std::filesystem::path home_directory() {
  if (auto home = env_value("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::getuid());
      entry != nullptr && entry->pw_dir && *entry->pw_dir) {
    // The entry lives in static storage that a later `getpwuid` call may overwrite; the returned
    // path holds its own copy.
    return entry->pw_dir;
  }
  return "/tmp/.kel-" + std::to_string(::getuid());
}

std::filesystem::path default_models_dir() {
  return home_directory() / ".kel" / "models";
}

}  // namespace kel::inference
