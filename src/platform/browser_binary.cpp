/*
 * Finds a browser by checking files on disk, without starting anything. An override from the
 * environment settles the matter alone; otherwise each known name is looked up through the whole
 * search path before the next name is tried.
 */
#include "platform/browser_binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace kel::platform {

namespace {

// The order is the preference: chromium in the last directory of the path still wins over
// google-chrome in the first.
constexpr std::array<std::string_view, 6> kBrowserNames = {
    "chromium",       "chromium-browser",      "google-chrome", "google-chrome-stable",
    "microsoft-edge", "microsoft-edge-stable",
};

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because access with X_OK also succeeds on a directory that may be searched.
bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string search_path() {
  // A PATH that is set but empty is returned as it is, so nothing is found then; only an unset one
  // leads to the system default.
  if (const char* path = std::getenv("PATH")) return path;
  // The first confstr call only asks for the size, which includes the terminating NUL; 0 means
  // there is no value.
  std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
  if (fallback.empty()) return {};
  ::confstr(_CS_PATH, fallback.data(), fallback.size());
  fallback.pop_back();  // the terminating NUL
  return fallback;
}

// The first executable regular file called `name` in a directory of `path`.
std::optional<std::string> find_on_path(std::string_view path, std::string_view name) {
  while (!path.empty()) {
    const std::size_t colon = path.find(':');
    const std::string_view directory = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (directory.empty()) continue;
    std::string candidate = std::string(directory) + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_browser_binary() {
  if (const char* named = std::getenv("KEL_BROWSER_PATH"); named != nullptr && !is_blank(named)) {
    // A named path that does not qualify ends the search with no result instead of falling back to
    // another browser.
    if (is_executable_file(named)) return std::string(named);
    return std::nullopt;
  }
  const std::string path = search_path();
  for (std::string_view name : kBrowserNames)
    if (auto found = find_on_path(path, name)) return found;
  return std::nullopt;
}

}  // namespace kel::platform
