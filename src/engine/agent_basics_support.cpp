#include "engine/agent_basics_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/atomic_file.h"
#include "core/fd_write.h"
#include "core/path_component.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace kel::engine {
namespace {

namespace fs = std::filesystem;

const json::Value* member(const ir::Map& parameters, std::string_view name) {
  const auto it = parameters.find(std::string(name));
  return it == parameters.end() ? nullptr : &it->second;
}

// Where a write lands: the end of a chain of symbolic links (a relative link
// target taken from the link's directory).
Result<fs::path> write_target(fs::path path) {
  auto end = follow_links(std::move(path));
  if (!end) return Err(os_error_text(end.error()));
  return std::move(end->path);
}

Status fail_with(int error) {
  return Err(os_error_text(error));
}

// The directory refused the temporary file or the rename over the target, or
// the replacement could not be given the file's owner and group: a write in
// place needs none of these.
bool must_write_in_place(const ReplaceFailure& failure) {
  using Step = ReplaceFailure::Step;
  if (failure.step == Step::set_owner) return true;
  const bool replacing = failure.step == Step::create_temporary || failure.step == Step::rename;
  return replacing && (failure.error == EACCES || failure.error == EPERM);
}

// Opened where it is, without waiting for a FIFO's reader; a directory fails.
// Fails with the system's error number.
Result<int, int> open_in_place(const fs::path& path, int mode_flags) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | mode_flags, 0666);
  if (fd < 0) return Err(errno);
  return fd;
}

Status write_and_close(int fd, std::string_view contents) {
  const int error = core::write_fully(fd, contents);
  if (::close(fd) != 0 && error == 0) return fail_with(errno);
  if (error != 0) return fail_with(error);
  return {};
}

// 0 once all of `bytes` is written from `offset` on, else the system's error number.
int write_at(int fd, off_t offset, std::string_view bytes) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return errno;
  return core::write_fully(fd, bytes);
}

// 0 when the process's file-size limit lets the file be `size` bytes long, else EFBIG, found
// without writing (a write past the limit would also raise SIGXFSZ).
int size_limit_error(std::size_t size) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return size > limit.rlim_cur ? EFBIG : 0;
}

// Makes sure `contents` fits where it is to go without touching the file's first `old_size`
// bytes: within the size limit, with its blocks allocated where the file system can (holes
// included), and its part past the old end written in its place. 0 once it fits; otherwise the
// file is cut back to its old length and the error says why, adding where even that failed.
Status make_room(int fd, off_t old_size, std::string_view contents) {
  const auto size = static_cast<off_t>(contents.size());
  int error = size_limit_error(contents.size());
  if (error != 0) return Err(os_error_text(error));
  if (size > 0) {
    int allocated;
    while ((allocated = ::fallocate(fd, 0, 0, size)) != 0 && errno == EINTR) {
    }
    if (allocated != 0 && errno != EOPNOTSUPP) error = errno;
  }
  if (error == 0 && size > old_size)
    error = write_at(fd, old_size, contents.substr(static_cast<std::size_t>(old_size)));
  if (error == 0) return {};
  std::string text = os_error_text(error);
  if (::ftruncate(fd, old_size) != 0) {
    text += "; the old content is kept, but the file could not be cut back to its " +
            std::to_string(old_size) + " bytes: " + os_error_text(errno);
  }
  return Err(std::move(text));
}

// Rewrites a regular file where it is, keeping its old content until the new content is known
// to fit (a full disk, a quota or the size limit refuse it before a byte of the old is
// overwritten); a failure after that point says the file was partly rewritten. Closes `fd`.
Status rewrite_in_place(int fd, off_t old_size, std::string_view contents) {
  if (auto room = make_room(fd, old_size, contents); !room) {
    ::close(fd);
    return Err(std::move(room).error());
  }
  const auto kept = static_cast<std::size_t>(old_size);
  int error = write_at(fd, 0, contents.substr(0, std::min(contents.size(), kept)));
  if (error == 0 && contents.size() < kept &&
      ::ftruncate(fd, static_cast<off_t>(contents.size())) != 0)
    error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return Err(os_error_text(error) + "; the file was partly rewritten");
  return {};
}

// "<reason>; <n> of <size> bytes were appended" once some of them landed.
std::string append_failure_text(int error, std::size_t written, std::size_t size) {
  std::string text = os_error_text(error);
  if (written == 0) return text;
  return text + "; " + std::to_string(written) + " of " + std::to_string(size) +
         " bytes were appended";
}

// Reads from the descriptor until its end or until more than `cap` bytes
// have come, and closes it.
Result<std::string> read_and_close(int fd, std::size_t cap) {
  std::string text;
  char buffer[65536];
  while (text.size() <= cap) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, cap - text.size() + 1));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return Err(os_error_text(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A regular file's whole contents. Anything else is refused before a byte
// is read: a FIFO could block forever, a device could stream without end.
Result<std::string> read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  struct stat st {};
  const int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (error != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(error != 0 ? os_error_text(error) : std::string("not a regular file"));
  }
  return read_and_close(fd, std::numeric_limits<std::size_t>::max() - 1);
}

}  // namespace

std::optional<std::string_view> text_param(const ir::Map& parameters, std::string_view name) {
  const json::Value* v = member(parameters, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

Result<std::string_view> required_text_param(const ir::Map& parameters, std::string_view name) {
  if (auto text = text_param(parameters, name)) return *text;
  return Err("missing '" + std::string(name) + "' parameter");
}

std::optional<std::uint64_t> count_param(const ir::Map& parameters, std::string_view name) {
  const json::Value* v = member(parameters, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Values built in code may hold a non-negative integer signed.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

bool flag_param(const ir::Map& parameters, std::string_view name) {
  const json::Value* v = member(parameters, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Result<fs::path> resolve_tool_path(std::string_view path) {
  if (auto refused = core::nul_in_path_error(path)) return Err(std::move(*refused));
  fs::path given{std::string(path)};
  if (given.is_absolute()) return given;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Err("failed to resolve working directory: " + os_error_text(ec.value()));
  return cwd / given;
}

std::string path_text(const fs::path& path) {
  return core::decode_utf8_lossy(path.native());
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto text = read_all(path);
  if (text && !core::is_valid_utf8(*text))
    return Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::optional<std::string> read_small_regular_text_file(const fs::path& path, std::size_t cap) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap) return std::nullopt;
  // Non-blocking, and checked again once open: what was a regular file when
  // looked at may have been swapped for a FIFO or a device since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return std::nullopt;
  }
  auto text = read_and_close(fd, cap);
  if (!text || text->size() > cap || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

Status replace_or_write_in_place(const fs::path& path, std::string_view contents) {
  auto target = write_target(path);
  if (!target) return Err(std::move(target).error());
  // What is there must be writable by the process itself, as for an append: a file it may not
  // write is refused, never replaced by a file of its own.
  auto fd = open_in_place(*target, 0);
  if (!fd) {
    if (fd.error() != ENOENT) return fail_with(fd.error());
    auto created = replace_file(*target, contents);
    if (!created) return fail_with(created.error().error);
    return {};
  }
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    const int error = errno;
    ::close(*fd);
    return fail_with(error);
  }
  // A FIFO or a device takes the text as it comes; only a regular file is replaced.
  if (!S_ISREG(st.st_mode)) return write_and_close(*fd, contents);
  auto replaced = replace_file(*target, contents, OwnerRule::keep_or_fail);
  if (!replaced && must_write_in_place(replaced.error()))
    return rewrite_in_place(*fd, st.st_size, contents);
  ::close(*fd);
  if (!replaced) return fail_with(replaced.error().error);
  return {};
}

Result<void, AppendFailure> append_to_file(const fs::path& path, std::string_view contents) {
  auto fd = open_in_place(path, O_APPEND | O_CREAT);
  if (!fd) return Err(AppendFailure{true, os_error_text(fd.error())});
  // One write call for the whole text where the system takes it: that is what keeps
  // concurrent appends whole.
  const core::WriteOutcome outcome = core::write_fully_counted(*fd, contents);
  if (::close(*fd) != 0 && outcome.error == 0)
    return Err(AppendFailure{false, os_error_text(errno)});
  if (outcome.error != 0) {
    return Err(
        AppendFailure{false, append_failure_text(outcome.error, outcome.written, contents.size())});
  }
  return {};
}

}  // namespace kel::engine
