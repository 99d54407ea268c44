/*
 * Reads environment variables under one rule for what counts as set, and finds the home directory
 * from `HOME`, the password database or a path under /tmp, in that order. Looking up the path
 * touches no files; only claiming the fallback creates the directory.
 */
#include "core/user_environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/utf8.h"

namespace kel::core {

// The explicit length 2 keeps the NUL in the searched set. The value is copied, so a later change
// to the environment cannot alter the result.
std::optional<std::string> env_value(const std::string& name) {
  // A name read from a file could hold NUL or '=', which would name another variable.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
    return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_env_set(const std::string& name) {
  return env_value(name).has_value();
}

std::filesystem::path fallback_home_directory() {
  return "/tmp/.kel-" + std::to_string(::getuid());
}

std::filesystem::path home_directory() {
  if (auto home = env_value("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::getuid());
      entry != nullptr && entry->pw_dir && *entry->pw_dir) {
    return entry->pw_dir;
  }
  return fallback_home_directory();
}

Status claim_fallback_home() {
  const std::string path = fallback_home_directory().string();
  auto refuse = [&](std::string_view reason) {
    return Err("refusing home directory " + path + ": " + std::string(reason));
  };
  // An existing directory is no error yet: the checks below decide whether it can be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return refuse(std::strerror(errno));
  }
  struct stat info {};
  // `lstat` reports a link itself, where `stat` would describe its target and hide it.
  if (::lstat(path.c_str(), &info) != 0) return refuse(std::strerror(errno));
  if (S_ISLNK(info.st_mode)) return refuse("it is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return refuse("it is not a directory");
  if (info.st_uid != ::getuid()) return refuse("it belongs to another user");
  // Any group or other permission bit refuses: 0750 leaves 050.
  if ((info.st_mode & 077) != 0) return refuse("it is open to other users");
  return {};
}

}  // namespace kel::core
