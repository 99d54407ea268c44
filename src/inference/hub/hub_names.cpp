/*
 * Guards the step from untrusted names to cache paths with pure checks on text that touch no file
 * and keep no state. Ids are split into two parts and tested character by character, paths
 * component by component.
 */
#include "inference/hub/hub_names.h"

#include <algorithm>

#include "core/ascii.h"

namespace kel::inference::hub {

namespace {

bool is_repo_char(char c) {
  return core::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
}

// Refuses ".." anywhere, so "a..b" fails as well as "..".
bool is_repo_part(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), is_repo_char) &&
         part.find("..") == std::string_view::npos && part != ".";
}

}  // namespace

// Splits at the first slash; a second one lands in the right part and fails there, so "a/b/c" is
// refused.
bool is_valid_repo_id(std::string_view repo_id) {
  const auto slash = repo_id.find('/');
  if (slash == std::string_view::npos) return false;
  return is_repo_part(repo_id.substr(0, slash)) && is_repo_part(repo_id.substr(slash + 1));
}

bool is_normal_relative_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos ||
      path.find('\\') != std::string_view::npos)
    return false;
  // A leading, doubled or trailing slash yields an empty component: "a/" leaves start at the end
  // of the text, and the empty rest is refused.
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find('/', start);
    const auto part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_plain_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string unquote_etag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  // The size test keeps a lone quote from counting as both ends.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

}  // namespace kel::inference::hub
