// Checks of the names a Hub download turns into URLs and paths.
//
// Repository ids, file paths inside a repository and the hashes the Hub
// sends back (commits, ETags) all end up as parts of cache paths, so each is
// accepted only in a form that cannot leave its directory:
// - a repository id is "owner/name", each side of [A-Za-z0-9._-], neither
//   "." nor "..", nor holding "..";
// - a repository path is relative, with components that are neither empty,
//   "." nor "..", and holds no NUL or backslash;
// - a commit or ETag names a file only when it is plain hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::inference::hub {

bool is_valid_repo_id(std::string_view repo_id);
bool is_normal_relative_path(std::string_view path);
bool is_plain_hex(std::string_view text);

// An ETag as sent ("\"abc\"", W/"abc") without its quotes and weak mark.
std::string unquote_etag(std::string_view etag);

}  // namespace kel::inference::hub
