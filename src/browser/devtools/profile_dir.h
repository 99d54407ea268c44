// ProfileDir: the private directory a launched browser keeps its profile
// and its temporary files in.
//
// The directory is created exclusively under the temporary directory, mode
// 0700, named kel-chromium-XXXXXX; where that directory's path is too long
// for the sockets the browser makes under its TMPDIR (a Unix socket address
// holds 107 bytes), it goes directly under /tmp instead, still owned by this
// user alone and swept like the others. It records its owner (this process's id
// and start time) in the file "owner" and holds "tmp", which the browser is
// given as its TMPDIR, so removing the directory removes everything the
// browser wrote. `sweep_stale_profiles` removes the directories of owners
// that are gone (a runtime killed before it could remove its browser's);
// directories without an owner record, of another user, or of a live owner
// are left alone.
// Thread safety: the functions may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace kel::browser::devtools {

// The longest path the browser puts under its TMPDIR for a socket, with room
// to spare: Chromium's "/org.chromium.Chromium.XXXXXX/SingletonSocket" is 45
// bytes; the other brands' names are shorter.
inline constexpr std::size_t kBrowserSocketRoom = 48;
inline constexpr std::size_t kSocketPathLimit = 107;  // sun_path, less its NUL

struct ProfileDir {
  std::filesystem::path root;  // the browser's user-data directory
  std::filesystem::path tmp;   // the browser's TMPDIR
};

// Whether a profile under `base` leaves the browser's sockets room enough.
bool browser_sockets_fit(const std::filesystem::path& base);

// Sweeps stale directories, then creates a new one.
Result<ProfileDir> create_profile_dir();

// Removes the directories of gone owners under `base`.
void sweep_stale_profiles(const std::filesystem::path& base);

// This process's environment with TMPDIR set to `tmp`.
std::vector<std::string> environment_with_tmpdir(const std::filesystem::path& tmp);

}  // namespace kel::browser::devtools
