#include "browser/devtools/profile_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "core/os_error.h"

extern char** environ;

namespace kel::browser::devtools {

namespace {

constexpr std::string_view kPrefix = "kel-chromium-";
constexpr const char* kOwnerFile = "owner";
constexpr const char* kShortBase = "/tmp";
// What a profile adds to its base before the browser's TMPDIR ends.
constexpr std::string_view kTmpInProfile = "/kel-chromium-XXXXXX/tmp";

struct ProcessStat {
  char state = 0;
  unsigned long long start_ticks = 0;  // since boot
};

// Fields 3 and 22 of /proc/<pid>/stat, none when there is no such process.
std::optional<ProcessStat> read_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcessStat read;
  std::string skipped;
  if (!(fields >> read.state)) return std::nullopt;
  for (int i = 4; i <= 21; ++i)
    if (!(fields >> skipped)) return std::nullopt;
  if (!(fields >> read.start_ticks)) return std::nullopt;
  return read;
}

std::string owner_record() {
  const pid_t self = ::getpid();
  const auto stat = read_stat(self);
  return std::to_string(self) + " " + std::to_string(stat ? stat->start_ticks : 0) + "\n";
}

// Whether the owner recorded in `dir` is gone; false when there is no
// readable record.
bool owner_gone(const std::filesystem::path& dir) {
  std::ifstream owner(dir / kOwnerFile);
  long long pid = 0;
  unsigned long long ticks = 0;
  if (!(owner >> pid >> ticks) || pid <= 0) return false;
  // A zombie has ended; a process started at another time reuses the id.
  if (auto stat = read_stat(static_cast<pid_t>(pid)))
    return stat->state == 'Z' || stat->start_ticks != ticks;
  // Without /proc, only the process id can be checked.
  if (!read_stat(::getpid())) return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  return true;
}

bool owned_directory(const std::filesystem::path& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// Where the profile goes: the temporary directory, unless the browser's
// sockets under its TMPDIR inside the profile would not fit a socket address.
std::filesystem::path profile_base() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec || !browser_sockets_fit(base)) return kShortBase;
  return base;
}

}  // namespace

void sweep_stale_profiles(const std::filesystem::path& base) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    if (!owned_directory(entry.path()) || !owner_gone(entry.path())) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

bool browser_sockets_fit(const std::filesystem::path& base) {
  const std::size_t tmpdir = base.string().size() + kTmpInProfile.size();
  return tmpdir + kBrowserSocketRoom <= kSocketPathLimit;
}

Result<ProfileDir> create_profile_dir() {
  const std::filesystem::path base = profile_base();
  sweep_stale_profiles(base);
  std::string pattern = (base / (std::string(kPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return Err("cannot create a profile directory: " + core::os_error_text(errno));
  ProfileDir dir{pattern, std::filesystem::path(pattern) / "tmp"};
  std::ofstream owner(dir.root / kOwnerFile);
  owner << owner_record();
  owner.close();
  if (!owner || ::mkdir(dir.tmp.c_str(), 0700) != 0) {
    const std::string reason = core::os_error_text(errno);
    std::error_code ignored;
    std::filesystem::remove_all(dir.root, ignored);
    return Err("cannot prepare the profile directory: " + reason);
  }
  return dir;
}

std::vector<std::string> environment_with_tmpdir(const std::filesystem::path& tmp) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (text.substr(0, 7) != "TMPDIR=") environment.emplace_back(text);
  }
  environment.push_back("TMPDIR=" + tmp.string());
  return environment;
}

}  // namespace kel::browser::devtools
